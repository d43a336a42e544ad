// Import run end to end against two peers on the same input:
//   karbex   : TImportRunner::RunImport (data files synced before sources go, in batches)
//   baseline : read each document, append it to one plain file, fdatasync once per batch
//              of the same size, then delete that batch's sources
//   sqlite   : insert each document as a blob in one transaction, commit, delete sources
// Each contender gets a fresh copy of the same generated site (fixed seed).
//
// Each round runs the three on fresh copies, in a rotated order; the median of the rounds
// is reported.
//
// With --settle 1 every copy is put on disk before its contender starts (slower, steadier
// on a busy disk).
//
// Usage: bench_import [--docs N] [--dir DIR] [--batch N] [--rounds N] [--settle 0|1]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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

// Plain texts over NORM_1..NORM_4 and company texts over FIRM_1..FIRM_6, 1-40 KB each.
std::uint64_t MakeSite(const fs::path& root, int docs) {
  std::mt19937 rng(20240611);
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
    // Spread the numbers over several ranges: every 7th number of a wide span.
    const std::uint32_t number = isPlain ? 10000001 + static_cast<std::uint32_t>(i) * 7 % 80000
                                         : 20000001 + static_cast<std::uint32_t>(i - plain) * 7 % 120000;
    const int n = size(rng);
    body.assign("<html><body>");
    while (static_cast<int>(body.size()) < n - 15) body += alphabet[letter(rng)];
    body += "</body></html>";
    std::ofstream(root / (isPlain ? "OTHER" : "ltd") / (std::to_string(number) + ".htm"), std::ios::binary) << body;
    bytes += body.size();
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

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t gBatch = converter::kSyncBatch;

void RunKarbex(const fs::path& root) {
  converter::TImportRunner runner(root.string() + "/");
  runner.SetSyncBatch(gBatch);
  TNullReporter reporter;
  converter::TRunStats stats;
  runner.RunImport(reporter, stats);
  if (stats.Failed != 0) throw std::runtime_error("karbex run reported failures");
}

void RunBaseline(const fs::path& root) {
  platform::TFile out;
  if (platform::TFile::Open((root / "baseline.dat").string(), platform::TAccess::ReadWrite, platform::TShare::None,
                            platform::TDisposition::CreateAlways, out) != platform::kErrNone)
    throw std::runtime_error("cannot create baseline.dat");
  std::uint64_t offset = 0;
  std::vector<fs::path> batch;
  auto flush = [&] {
    out.Sync();
    for (const auto& p : batch) fs::remove(p);
    batch.clear();
  };
  for (const auto& doc : Documents(root)) {
    std::string bytes = ReadAll(doc);
    out.WriteAt(offset, bytes.data(), bytes.size());
    offset += bytes.size();
    batch.push_back(doc);
    if (batch.size() == gBatch) flush();
  }
  flush();
}

void RunSqlite(const fs::path& root) {
  sqlite3* db = nullptr;
  if (sqlite3_open((root / "docs.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  };
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE docs(number INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs VALUES(?, ?)", -1, &insert, nullptr);
  auto docs = Documents(root);
  for (const auto& doc : docs) {
    std::string bytes = ReadAll(doc);
    sqlite3_bind_int64(insert, 1, std::stoll(doc.stem().string()));
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  sqlite3_close(db);
  for (const auto& doc : docs) fs::remove(doc);
}

std::size_t LooseLeft(const fs::path& root) { return Documents(root).size(); }

// Puts every file under root on disk, so that no contender pays for writing back the
// input that an earlier step left in the page cache.
void SyncTree(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    platform::TFile f;
    if (platform::TFile::Open(entry.path().string(), platform::TAccess::Read, platform::TShare::ReadWrite,
                              platform::TDisposition::OpenExisting, f) == platform::kErrNone)
      f.Sync();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 20000;
  int rounds = 3;
  bool settle = false;
  fs::path base = fs::temp_directory_path();
  const char* usage = "usage: bench_import [--docs N] [--dir DIR] [--batch N] [--rounds N] [--settle 0|1]\n";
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
    if (a == "--docs") docs = std::atoi(argv[i + 1]);
    else if (a == "--dir") base = argv[i + 1];
    else if (a == "--settle") settle = std::atoi(argv[i + 1]) != 0;
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--batch") gBatch = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  const fs::path work = base / "karbex-bench-import";
  fs::remove_all(work);
  const fs::path master = work / "master";
  const std::uint64_t bytes = MakeSite(master, docs);
  std::printf("input: %d documents, %.1f MB (fixed seed), sync batch %zu\n", docs, bytes / 1048576.0, gBatch);

  if (settle) SyncTree(master);

  struct TContender {
    const char* Name;
    std::function<void(const fs::path&)> Run;
    std::vector<double> Seconds;
  } contenders[] = {{"karbex", RunKarbex, {}}, {"baseline", RunBaseline, {}}, {"sqlite", RunSqlite, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      auto& c = contenders[(k + round) % 3];
      const fs::path site = work / c.Name;
      fs::copy(master, site, fs::copy_options::recursive);
      if (settle) SyncTree(site);
      const auto start = std::chrono::steady_clock::now();
      c.Run(site);
      c.Seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (LooseLeft(site) != 0) {
        std::fprintf(stderr, "%s left loose documents\n", c.Name);
        return 1;
      }
      fs::remove_all(site);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const auto& c : contenders) {
    std::printf("%-9s %8.3f s %10.0f docs/s   (rounds:", c.Name, median(c.Seconds), docs / median(c.Seconds));
    for (double t : c.Seconds) std::printf(" %.3f", t);
    std::printf(")\n");
  }
  fs::remove_all(work);
  const double karbex = median(contenders[0].Seconds);
  std::printf("karbex / baseline time: %.2fx (target <= 1.05x)\n", karbex / median(contenders[1].Seconds));
  std::printf("karbex / sqlite   time: %.2fx (target <= 0.85x)\n", karbex / median(contenders[2].Seconds));
  return 0;
}
