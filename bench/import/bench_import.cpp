// Import run end to end against two peers on the same input, then replacements against
// new documents.
//
// Phase 1, a whole import of a fresh site (fixed seed), each contender on its own copy:
//   karbex   : TImportRunner::RunImport. Reads each source once (stat, open, one pread
//              into memory, on a read-ahead thread), stores it into its data file, and per
//              batch of --batch documents fdatasyncs the data files, fsyncs a folder where
//              a data file was made, then deletes the batch's sources (stat, unlink).
//   baseline : opens each source once, one pread into one reused buffer, appends the
//              bytes to one plain file; per batch of the same size one fdatasync, the
//              folder of the plain file fsynced once (it was made in this run), then the
//              batch's sources unlinked.
//   sqlite   : the same reading; each document a blob in one transaction for the whole
//              import, synchronous=FULL, one prepared INSERT reused, the blob bound with
//              SQLITE_STATIC from the reused buffer; after COMMIT the database's folder is
//              fsynced (SQLite syncs its journal's folder, not the database's), then every
//              source unlinked. Journal mode DELETE by default (--journal wal for WAL): in
//              one transaction that fills a new database, the rollback journal holds only
//              the few pages that existed before, so every page is written once; WAL
//              writes each page twice (log, then checkpoint). A careful user bulk-loading
//              picks DELETE.
// The peers call the system directly (open, fstat, pread, pwrite, fdatasync, unlink): the
// import's sharing checks and stamps are part of its contract and counted in its time.
// The import overlaps reading and syncing with its stores on two helper threads; the
// peers are single-threaded, as a user would write them.
//
// Phase 2, karbex only: a site whose data files already hold the phase's documents gets
// the same numbers again with new bytes of similar sizes (replacements), or as many new
// numbers with the same new bytes (new documents); each is imported on its own copy of
// that site, its data files on disk before the clock starts.
//
// Each round runs the contenders of a phase on fresh copies, in a rotated order; the
// median of the rounds is reported. After each run (not timed) its result is checked:
// the data files hold the sources' bytes, the plain file is as long as the input, the
// database holds every document's bytes.
//
// With --settle 1 every copy (the loose sources too) is put on disk before its contender
// starts (slower, steadier on a busy disk).
//
// Usage: bench_import [--docs N] [--dir DIR] [--batch N] [--rounds N] [--settle 0|1]
//                     [--journal delete|wal] [--phase all|import|replace] [--only NAME]
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "container/range_table.h"
#include "container/reader.h"
#include "converter/core/import_runner.h"
#include "platform/dir_search.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

struct TNullReporter : converter::TRunReporter {
  void Log(const std::string&) override {}
  void Step() override {}
  void ResetProgress() override {}
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

constexpr std::uint32_t kSeed = 20240611;
constexpr std::uint32_t kReplacementSeed = 20261217;

// Plain texts over NORM_1..NORM_4 and company texts over FIRM_1..FIRM_6, 1-40 KB each.
// The numbers: every 7th of a wide span, moved up by shift (a shift of 1..6 gives
// numbers that the unshifted site does not have). Returns the bytes written; numbers,
// when given, receives the numbers.
std::uint64_t MakeSite(const fs::path& root, int docs, std::uint32_t seed, std::uint32_t shift,
                       std::set<std::uint32_t>* numbers = nullptr) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(1024, 40 * 1024);
  std::uniform_int_distribution<int> letter(0, 61);
  const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  fs::create_directories(root / "OTHER");
  fs::create_directories(root / "ltd");
  const int plain = docs * 2 / 5;
  std::uint64_t bytes = 0;
  std::string body;
  for (int i = 0; i < docs; ++i) {
    const bool isPlain = i < plain;
    const std::uint32_t number = shift + (isPlain ? 10000001 + static_cast<std::uint32_t>(i) * 7 % 80000
                                                  : 20000001 + static_cast<std::uint32_t>(i - plain) * 7 % 120000);
    const int n = size(rng);
    body.assign("<html><body>");
    while (static_cast<int>(body.size()) < n - 15) body += alphabet[letter(rng)];
    body += "</body></html>";
    std::ofstream(root / (isPlain ? "OTHER" : "ltd") / (std::to_string(number) + ".htm"), std::ios::binary) << body;
    bytes += body.size();
    if (numbers) numbers->insert(number);
  }
  return bytes;
}

std::vector<fs::path> Documents(const fs::path& root) {
  std::vector<fs::path> docs;
  platform::TDirSearch search;
  std::string name;
  for (const char* folder : {"OTHER/1*.htm", "ltd/2*.htm"}) {
    for (bool ok = search.First((root / folder).string(), name); ok; ok = search.Next(name))
      docs.push_back(root / fs::path(folder).parent_path() / name);
  }
  return docs;
}

// A source read the way the import reads it: opened once, its size from the open handle,
// one pread of the whole file; here into one buffer reused for every document.
class TSourceReader {
public:
  std::string_view Read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("open " + path.string());
    struct stat st {};
    std::size_t got = 0;
    std::size_t size = 0;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
      size = static_cast<std::size_t>(st.st_size);
      if (FBuffer.size() < size) FBuffer.resize(size);
    }
    while (ok && got < size) {
      const ssize_t n = ::pread(fd, FBuffer.data() + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    if (!ok) Fail("read " + path.string());
    return {FBuffer.data(), size};
  }

private:
  std::vector<char> FBuffer;
};

void SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open " + dir.string());
  if (::fsync(fd) != 0) Fail("fsync " + dir.string());
  ::close(fd);
}

void Unlink(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) Fail("unlink " + path.string());
}

std::size_t gBatch = converter::kSyncBatch;
std::string gJournal = "DELETE";

void RunKarbex(const fs::path& root) {
  converter::TImportRunner runner(root.string() + "/");
  runner.SetSyncBatch(gBatch);
  TNullReporter reporter;
  converter::TRunStats stats;
  runner.RunImport(reporter, stats);
  if (stats.Failed != 0) throw std::runtime_error("karbex run reported failures");
}

void RunBaseline(const fs::path& root) {
  const fs::path outPath = root / "baseline.dat";
  const int out = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Fail("create " + outPath.string());
  TSourceReader reader;
  std::uint64_t offset = 0;
  bool folderSynced = false;
  std::vector<fs::path> batch;
  auto flush = [&] {
    if (::fdatasync(out) != 0) Fail("fdatasync " + outPath.string());
    if (!folderSynced) {
      SyncFolder(root);
      folderSynced = true;
    }
    for (const auto& p : batch) Unlink(p);
    batch.clear();
  };
  for (const auto& doc : Documents(root)) {
    const std::string_view bytes = reader.Read(doc);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(out, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("write " + outPath.string());
      done += static_cast<std::size_t>(n);
    }
    offset += bytes.size();
    batch.push_back(doc);
    if (batch.size() == gBatch) flush();
  }
  flush();
  ::close(out);
}

void RunSqlite(const fs::path& root) {
  sqlite3* db = nullptr;
  if (sqlite3_open((root / "docs.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  auto exec = [&](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode=" + gJournal);
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE docs(number INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  TSourceReader reader;
  const auto docs = Documents(root);
  for (const auto& doc : docs) {
    const std::string_view bytes = reader.Read(doc);
    // The buffer stays as it is until the step has run (SQLITE_STATIC), and reset follows it.
    if (sqlite3_bind_int64(insert, 1, std::stoll(doc.stem().string())) != SQLITE_OK ||
        sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(insert) != SQLITE_DONE)
      throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  sqlite3_close(db);
  SyncFolder(root);
  for (const auto& doc : docs) Unlink(doc);
}

std::size_t LooseLeft(const fs::path& root) { return Documents(root).size(); }

// Puts every file under root on disk (only the data files with dataOnly), so that no
// contender pays for writing back what an earlier step left in the page cache.
void SyncTree(const fs::path& root, bool dataOnly = false) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (dataOnly && entry.path().extension() != ".DAT") continue;
    platform::TFile f;
    if (platform::TFile::Open(entry.path().string(), platform::TAccess::Read, platform::TShare::ReadWrite,
                              platform::TDisposition::OpenExisting, f) == platform::kErrNone)
      f.Sync();
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct TContender {
  const char* Name;
  std::function<void(const fs::path&)> Prepare;  // makes the contender's site (not timed)
  std::function<void(const fs::path&)> Run;
  std::vector<double> Seconds;
  std::function<void(const fs::path&)> Check = {};  // after the run (not timed): raises when wrong
};

// Runs every contender once per round on a fresh site, in a rotated order. False when a
// contender left loose documents.
bool RunRounds(const fs::path& work, std::vector<TContender>& contenders, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      auto& c = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
      const fs::path site = work / c.Name;
      fs::remove_all(site);
      c.Prepare(site);
      const auto start = std::chrono::steady_clock::now();
      c.Run(site);
      c.Seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (LooseLeft(site) != 0) {
        std::fprintf(stderr, "%s left loose documents\n", c.Name);
        return false;
      }
      if (c.Check) c.Check(site);
      fs::remove_all(site);
    }
  }
  return true;
}

void PrintTimes(const std::vector<TContender>& contenders, int docs) {
  for (const auto& c : contenders) {
    std::printf("%-12s %8.3f s %10.0f docs/s   (rounds:", c.Name, Median(c.Seconds), docs / Median(c.Seconds));
    for (double t : c.Seconds) std::printf(" %.3f", t);
    std::printf(")\n");
  }
}

// The bytes stored under number in the data file of site that covers it.
std::string StoredBytes(const fs::path& site, bool plain, std::uint32_t number) {
  const auto row = container::FindRange(number);
  container::TKarbexReader reader((site / (plain ? "OTHER" : "ltd") / row->DataFileName).string());
  std::string bytes;
  reader.ReadDocument(number, false, [&](const char* data, std::size_t size) { bytes.append(data, size); });
  return bytes;
}

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Raises unless the site's data files hold the bytes of the sources (under sources) of
// the lowest and the highest number: a plain and a company text.
void CheckStored(const fs::path& site, const fs::path& sources, const std::set<std::uint32_t>& numbers) {
  const std::uint32_t first = *numbers.begin();
  const std::uint32_t last = *numbers.rbegin();
  if (StoredBytes(site, true, first) != FileBytes(sources / "OTHER" / (std::to_string(first) + ".htm")) ||
      StoredBytes(site, false, last) != FileBytes(sources / "ltd" / (std::to_string(last) + ".htm"))) {
    throw std::runtime_error(site.filename().string() + ": a stored document does not hold its source's bytes");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 20000;
  int rounds = 3;
  bool settle = false;
  std::string phase = "all";
  std::string only;
  fs::path base = fs::temp_directory_path();
  const char* usage =
      "usage: bench_import [--docs N] [--dir DIR] [--batch N] [--rounds N] [--settle 0|1]\n"
      "                    [--journal delete|wal] [--phase all|import|replace] [--only NAME]\n"
      "  --only NAME: that contender alone (karbex, baseline, sqlite, replace, new), for profiling\n";
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(usage, stderr);
      return 2;
    }
    const std::string v = argv[i + 1];
    if (a == "--docs")
      docs = std::atoi(v.c_str());
    else if (a == "--dir")
      base = v;
    else if (a == "--settle")
      settle = std::atoi(v.c_str()) != 0;
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--batch")
      gBatch = static_cast<std::size_t>(std::atoll(v.c_str()));
    else if (a == "--journal" && (v == "delete" || v == "wal"))
      gJournal = v == "wal" ? "WAL" : "DELETE";
    else if (a == "--phase" && (v == "all" || v == "import" || v == "replace"))
      phase = v;
    else if (a == "--only")
      only = v;
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  try {
    const fs::path work = base / "karbex-bench-import";
    fs::remove_all(work);
    const fs::path master = work / "master";
    std::set<std::uint32_t> masterNumbers;
    const std::uint64_t bytes = MakeSite(master, docs, kSeed, 0, &masterNumbers);
    std::printf("input: %d documents, %.1f MB (fixed seed), sync batch %zu, sqlite journal %s\n", docs,
                bytes / 1048576.0, gBatch, gJournal.c_str());
    if (settle) SyncTree(master);
    auto copyOf = [&](const fs::path& from) {
      return [&, from](const fs::path& site) {
        fs::copy(from, site, fs::copy_options::recursive);
        if (settle) SyncTree(site);
      };
    };
    auto keep = [&](std::vector<TContender> all) {
      std::erase_if(all, [&](const TContender& c) { return !only.empty() && only != c.Name; });
      return all;
    };

    if (phase != "replace") {
      // What each contender kept must be the input, or its time means nothing.
      std::uint64_t looseBytes = 0;
      const auto loose = Documents(master);
      for (const auto& doc : loose) looseBytes += fs::file_size(doc);
      auto checkKarbex = [&](const fs::path& site) { CheckStored(site, master, masterNumbers); };
      auto checkBaseline = [&](const fs::path& site) {
        if (fs::file_size(site / "baseline.dat") != looseBytes) throw std::runtime_error("baseline.dat: wrong size");
      };
      auto checkSqlite = [&](const fs::path& site) {
        sqlite3* db = nullptr;
        sqlite3_stmt* query = nullptr;
        const bool ok =
            sqlite3_open((site / "docs.sqlite").c_str(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT count(*), sum(length(body)) FROM docs", -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW &&
            static_cast<std::size_t>(sqlite3_column_int64(query, 0)) == loose.size() &&
            static_cast<std::uint64_t>(sqlite3_column_int64(query, 1)) == looseBytes;
        sqlite3_finalize(query);
        sqlite3_close(db);
        if (!ok) throw std::runtime_error("docs.sqlite does not hold the input");
      };
      std::vector<TContender> contenders = keep({{"karbex", copyOf(master), RunKarbex, {}, checkKarbex},
                                                 {"baseline", copyOf(master), RunBaseline, {}, checkBaseline},
                                                 {"sqlite", copyOf(master), RunSqlite, {}, checkSqlite}});
      if (!contenders.empty()) {
        std::printf("\nphase 1: import of a fresh site\n");
        if (!RunRounds(work, contenders, rounds)) return 1;
        PrintTimes(contenders, docs);
        if (contenders.size() == 3) {
          const double karbex = Median(contenders[0].Seconds);
          std::printf("karbex / baseline time: %.2fx (target <= 1.05x)\n", karbex / Median(contenders[1].Seconds));
          std::printf("karbex / sqlite   time: %.2fx (target <= 0.85x)\n", karbex / Median(contenders[2].Seconds));
        }
      }
    }

    if (phase != "import") {
      std::vector<TContender> contenders;
      const fs::path filled = work / "filled";
      const fs::path replacements = work / "replacements";
      const fs::path additions = work / "additions";
      auto onFilled = [&](const fs::path& loose) {
        return [&, loose](const fs::path& site) {
          fs::copy(filled, site, fs::copy_options::recursive);
          // The data files on disk before the clock starts: their first sync would
          // otherwise write back the whole copy.
          SyncTree(site, !settle);
          fs::copy(loose, site, fs::copy_options::recursive);
          if (settle) SyncTree(site);
        };
      };
      std::set<std::uint32_t> replaced;
      std::set<std::uint32_t> added;
      contenders = keep({{"replace",
                          onFilled(replacements),
                          RunKarbex,
                          {},
                          [&](const fs::path& site) { CheckStored(site, replacements, replaced); }},
                         {"new", onFilled(additions), RunKarbex, {}, [&](const fs::path& site) {
                            CheckStored(site, additions, added);
                            CheckStored(site, master, masterNumbers);  // the documents already there stay
                          }}});
      if (!contenders.empty()) {
        std::printf("\nphase 2: %d replacements against %d new documents, into data files holding %d\n", docs, docs,
                    docs);
        fs::copy(master, filled, fs::copy_options::recursive);
        RunKarbex(filled);
        if (LooseLeft(filled) != 0) throw std::runtime_error("the filled site kept loose documents");
        // The same numbers with new bytes; and the same bytes under numbers moved up by 3,
        // which the filled site does not hold.
        const std::uint64_t replacedBytes = MakeSite(replacements, docs, kReplacementSeed, 0, &replaced);
        MakeSite(additions, docs, kReplacementSeed, 3, &added);
        if (replaced != masterNumbers) throw std::runtime_error("the replacements are not the stored numbers");
        for (std::uint32_t n : added) {
          if (masterNumbers.count(n)) throw std::runtime_error("a new number is stored already (use fewer --docs)");
        }
        std::printf("replacement bytes: %.1f MB\n", replacedBytes / 1048576.0);
        if (!RunRounds(work, contenders, rounds)) return 1;
        PrintTimes(contenders, docs);
        if (contenders.size() == 2) {
          std::printf("replace / new time: %.2fx (target <= 1.3x)\n",
                      Median(contenders[0].Seconds) / Median(contenders[1].Seconds));
        }
      }
    }
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_import: %s\n", e.what());
    return 1;
  }
  return 0;
}
