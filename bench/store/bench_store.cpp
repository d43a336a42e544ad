// bench_store [DIR] [DOCS] [store]: stores DOCS documents (default 20000) of 1-40 KB, fixed seed,
// into fresh data files across eight ranges, one TKarbexFS per document as an import
// run does, and in the same run a baseline that reads each source and appends its bytes
// to one plain file. Prints documents/s for both and the ratio of the times; three
// rounds each, alternating, the best of each kept.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "container/range_table.h"
#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TDoc {
  std::uint32_t Number;
  std::string Path;
  std::size_t Size;
};

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
  platform::TFile file;
  if (platform::TFile::Open(path, platform::TAccess::ReadWrite, platform::TShare::None,
                            platform::TDisposition::CreateAlways, file) != platform::kErrNone) {
    throw std::runtime_error("cannot create " + path);
  }
  file.WriteAt(0, bytes.data(), bytes.size());
}

double StoreRound(const std::vector<TDoc>& docs, const fs::path& dataDir) {
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  auto start = Clock::now();
  for (const auto& doc : docs) {
    auto row = container::FindRange(doc.Number);
    container::TKarbexFS dataFile((dataDir / row->DataFileName).string(), row->BaseNumber);
    dataFile.StoreFile(doc.Number, doc.Path);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double BaselineRound(const std::vector<TDoc>& docs, const fs::path& dataDir) {
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  auto start = Clock::now();
  platform::TFile out;
  if (platform::TFile::Open((dataDir / "plain.bin").string(), platform::TAccess::ReadWrite, platform::TShare::None,
                            platform::TDisposition::CreateAlways, out) != platform::kErrNone) {
    throw std::runtime_error("cannot create the baseline file");
  }
  std::vector<char> buffer;
  std::uint64_t end = 0;
  for (const auto& doc : docs) {
    platform::TFile source;
    if (platform::TFile::Open(doc.Path, platform::TAccess::Read, platform::TShare::None,
                              platform::TDisposition::OpenExisting, source) != platform::kErrNone) {
      throw std::runtime_error("cannot open " + doc.Path);
    }
    buffer.resize(source.Size());
    if (source.ReadAt(0, buffer.data(), buffer.size()) != buffer.size()) throw std::runtime_error("short read");
    out.WriteAt(end, buffer.data(), buffer.size());
    end += buffer.size();
  }
  out.Close();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "karbex-bench-store";
  const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 20000;
  // A third argument "store" runs the store rounds only (for profiling).
  const bool storeOnly = argc > 3 && std::string(argv[3]) == "store";
  try {
    fs::remove_all(dir);
    fs::create_directories(dir / "src");
    // Eight ranges, documents spread evenly, numbers in random order within the run.
    const std::uint32_t bases[] = {10000001, 10020001, 10040001, 10060001, 20000001, 20020001, 20040001, 20060001};
    std::mt19937 random(20260315);
    std::vector<TDoc> docs;
    std::vector<char> bytes;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t number = bases[i % 8] + static_cast<std::uint32_t>(i / 8);
      const std::size_t size = 1024 + random() % (40 * 1024 - 1024 + 1);
      bytes.resize(size);
      for (auto& b : bytes) b = static_cast<char>(' ' + random() % 95);
      TDoc doc{number, (dir / "src" / (std::to_string(number) + ".htm")).string(), size};
      WriteFile(doc.Path, bytes);
      total += size;
      docs.push_back(std::move(doc));
    }
    std::shuffle(docs.begin(), docs.end(), random);

    double bestStore = 1e30;
    double bestBase = 1e30;
    for (int round = 0; round < 3; ++round) {
      if (!storeOnly) bestBase = std::min(bestBase, BaselineRound(docs, dir / "plain"));
      bestStore = std::min(bestStore, StoreRound(docs, dir / "data"));
    }
    // The stored files must hold what was stored, or the figures mean nothing.
    std::size_t problems = 0;
    for (const char* name : {"NORM_1.DAT", "NORM_2.DAT", "NORM_3.DAT", "NORM_4.DAT", "FIRM_1.DAT", "FIRM_2.DAT",
                             "FIRM_3.DAT", "FIRM_4.DAT"}) {
      problems += container::TKarbexReader((dir / "data" / name).string()).Check().size();
    }

    std::printf("documents: %zu, %.1f MB, sizes 1-40 KB, 8 data files\n", count, total / 1e6);
    std::printf("baseline (read source, append to one file): %8.3f s  %9.0f docs/s\n", bestBase, count / bestBase);
    std::printf("store (TKarbexFS per document):             %8.3f s  %9.0f docs/s\n", bestStore, count / bestStore);
    std::printf("ratio store/baseline time: %.2f (target <= 1.50)\n", bestStore / bestBase);
    std::printf("check of the data files: %zu problems\n", problems);
    fs::remove_all(dir);
    return problems == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_store: %s\n", e.what());
    return 1;
  }
}
