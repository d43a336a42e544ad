// bench_read [--dir DIR] [--docs N] [--reads N] [--rounds N]: reads READS (default 10000)
// documents, picked at random (fixed seed) from DOCS stored ones (default 20000, 1-40 KB),
// three ways in the same run:
//   karbex : through the container reader, as `karbex cat` reads (one reader per data file)
//   sqlite : SELECT of the blob by its number, one prepared statement
//   plain  : each document a file of its own, opened, read whole and closed
// The rounds run the three in a rotated order; the median of each is printed with MB/s,
// documents/s and the ratios. Every document read is compared with what was stored. The
// files are read from the page cache (the set-up has just written them).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/range_table.h"
#include "container/reader.h"
#include "container/write_session.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

struct TDoc {
  std::uint32_t Number;
  std::string Body;
  std::string DataFile;
};

using TReadFn = std::function<void(const TDoc& doc, std::string& out)>;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  int docCount = 20000;
  int reads = 10000;
  int rounds = 3;
  const char* usage =
      "usage: bench_read [--dir DIR] [--docs N] [--reads N] [--rounds N]\n"
      "  works in DIR/karbex-bench-read (DIR defaults to the temporary folder), which it empties first\n";
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(usage, stderr);
      return 2;
    }
    if (a == "--dir")
      base = argv[i + 1];
    else if (a == "--docs")
      docCount = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--reads")
      reads = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  const fs::path work = base / "karbex-bench-read";
  try {
    fs::remove_all(work);
    fs::create_directories(work / "plain");
    fs::create_directories(work / "data");

    // The documents: numbers over four plain and four company ranges, stored in random
    // order so that the data files hold them as an import of a mixed folder would.
    std::mt19937 random(20261216);
    const std::uint32_t bases[] = {10000001, 10020001, 10040001, 10060001, 20000001, 20020001, 20040001, 20060001};
    std::vector<TDoc> docs;
    std::uint64_t totalBytes = 0;
    for (int i = 0; i < docCount; ++i) {
      TDoc doc;
      doc.Number = bases[i % 8] + static_cast<std::uint32_t>(i / 8);
      const std::size_t size = 1024 + random() % (40 * 1024 - 1024 + 1);
      doc.Body.resize(size);
      for (auto& c : doc.Body) c = static_cast<char>(' ' + random() % 95);
      doc.DataFile = (work / "data" / container::FindRange(doc.Number)->DataFileName).string();
      totalBytes += size;
      docs.push_back(std::move(doc));
    }
    std::vector<std::size_t> order(docs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);

    // Stored three ways.
    {
      std::map<std::string, std::unique_ptr<container::TWriteSession>> sessions;
      for (std::size_t i : order) {
        const TDoc& doc = docs[i];
        auto& session = sessions[doc.DataFile];
        if (!session) {
          session = std::make_unique<container::TWriteSession>(
              doc.DataFile, container::FindRange(doc.Number)->BaseNumber, container::TSessionOptions{});
        }
        session->Store(doc.Number, reinterpret_cast<const std::uint8_t*>(doc.Body.data()), doc.Body.size(),
                       std::to_string(doc.Number));
      }
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((work / "docs.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    auto exec = [&](const char* sql) {
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    };
    exec("CREATE TABLE docs(number INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs VALUES(?, ?)", -1, &insert, nullptr);
    for (std::size_t i : order) {
      const TDoc& doc = docs[i];
      sqlite3_bind_int64(insert, 1, doc.Number);
      sqlite3_bind_blob(insert, 2, doc.Body.data(), static_cast<int>(doc.Body.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    for (std::size_t i : order) WriteFile(work / "plain" / (std::to_string(docs[i].Number) + ".htm"), docs[i].Body);

    // The documents to read: random picks, repeats allowed.
    std::vector<std::size_t> picks(static_cast<std::size_t>(reads));
    for (auto& p : picks) p = random() % docs.size();
    std::uint64_t readBytes = 0;
    for (std::size_t p : picks) readBytes += docs[p].Body.size();

    // One reader per data file, opened once, as one would keep them for many reads.
    std::map<std::string, std::unique_ptr<container::TKarbexReader>> readers;
    const TReadFn readKarbex = [&](const TDoc& doc, std::string& out) {
      auto& reader = readers[doc.DataFile];
      if (!reader) reader = std::make_unique<container::TKarbexReader>(doc.DataFile);
      if (!reader->ReadDocument(doc.Number, false, [&](const char* p, std::size_t n) { out.append(p, n); })) {
        throw std::runtime_error("karbex: document missing");
      }
    };
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT body FROM docs WHERE number = ?", -1, &select, nullptr);
    const TReadFn readSqlite = [&](const TDoc& doc, std::string& out) {
      sqlite3_bind_int64(select, 1, doc.Number);
      if (sqlite3_step(select) != SQLITE_ROW) throw std::runtime_error("sqlite: document missing");
      const void* blob = sqlite3_column_blob(select, 0);
      out.append(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
      sqlite3_reset(select);
    };
    const TReadFn readPlain = [&](const TDoc& doc, std::string& out) {
      std::ifstream in(work / "plain" / (std::to_string(doc.Number) + ".htm"), std::ios::binary);
      out.append(std::istreambuf_iterator<char>(in), {});
    };

    struct TContender {
      const char* Name;
      const TReadFn* Read;
      std::vector<double> Seconds;
    } contenders[] = {{"karbex", &readKarbex, {}}, {"sqlite", &readSqlite, {}}, {"plain", &readPlain, {}}};
    std::string out;
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        auto& c = contenders[(k + round) % 3];
        std::size_t wrong = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t p : picks) {
          out.clear();
          (*c.Read)(docs[p], out);
          wrong += out != docs[p].Body;
        }
        c.Seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (wrong != 0) {
          std::fprintf(stderr, "bench_read: %s read %zu documents wrong\n", c.Name, wrong);
          return 1;
        }
      }
      readers.clear();  // each round opens its readers anew
    }
    sqlite3_finalize(select);
    sqlite3_close(db);

    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "stored: %d documents, %.1f MB (1-40 KB, fixed seed); read: %d random ones, %.1f MB; median of %d rounds\n",
        docCount, totalBytes / 1e6, reads, readBytes / 1e6, rounds);
    for (const auto& c : contenders) {
      const double t = median(c.Seconds);
      std::printf("%-7s %8.3f s %9.1f MB/s %10.0f docs/s   (rounds:", c.Name, t, readBytes / 1e6 / t, reads / t);
      for (double s : c.Seconds) std::printf(" %.3f", s);
      std::printf(")\n");
    }
    const double karbex = median(contenders[0].Seconds);
    std::printf("karbex / sqlite time: %.2fx (target <= 1x)\n", karbex / median(contenders[1].Seconds));
    std::printf("karbex / plain  time: %.2fx\n", karbex / median(contenders[2].Seconds));
    fs::remove_all(work);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_read: %s\n", e.what());
    return 1;
  }
}
