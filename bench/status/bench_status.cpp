// bench_status [--root ROOT] [--dir DIR] [--docs N] [--files K] [--rounds N]: the cost of
// one load of the status page ("/") and of the metrics ("/metrics") of `karbex http`,
// beside the examination alone of the same data files (what `karbex check` reads: every
// chain's next fields, the directory and the bitmap), the floor of any page that shows
// leaked and damaged blocks.
//
// Without --root it makes a site in DIR/karbex-bench-status (emptied first): K data files
// (NORM_1.. then FIRM_1..; default 1) of N documents each (default 9000, 1-40 KB, as an
// import stores them), loose files stored by one import run. The files are read from the
// page cache (the set-up has just written them, or a warm-up round reads them).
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

#include "container/range_table.h"
#include "container/reader.h"
#include "converter/core/import_runner.h"
#include "converter/core/run_reporter.h"
#include "http/site_status.h"
#include "http/status.h"

namespace fs = std::filesystem;

namespace {

class TQuietReporter : public converter::TRunReporter {
public:
  void Log(const std::string&) override {}
  void Step() override {}
  void ResetProgress() override {}
};

std::string MakeSite(const fs::path& dir, int docs, int files) {
  fs::remove_all(dir);
  fs::create_directories(dir / "OTHER");
  fs::create_directories(dir / "ltd");
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> size(1000, 40000);
  std::string body;
  const auto table = container::RangeTable();
  for (int f = 0; f < files && f < static_cast<int>(table.size()); ++f) {
    const auto& row = table[static_cast<std::size_t>(f)];
    const fs::path folder = dir / (std::string(row.DataFileName).starts_with("NORM_") ? "OTHER" : "ltd");
    for (int i = 0; i < docs; ++i) {
      body.resize(static_cast<std::size_t>(size(rng)));
      for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
      std::ofstream out(folder / (std::to_string(row.FirstNumber + static_cast<std::uint32_t>(i)) + ".htm"),
                        std::ios::binary);
      out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
  }
  const std::string root = dir.string() + "/";
  TQuietReporter reporter;
  converter::TImportRunner(root).RunImport(reporter);
  return root;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  std::string root;
  int docs = 9000, files = 1, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help" || i + 1 >= argc) {
      std::printf("usage: bench_status [--root ROOT] [--dir DIR] [--docs N] [--files K] [--rounds N]\n");
      return a == "-h" || a == "--help" ? 0 : 2;
    }
    const std::string v = argv[++i];
    if (a == "--root")
      root = v;
    else if (a == "--dir")
      base = v;
    else if (a == "--docs")
      docs = std::atoi(v.c_str());
    else if (a == "--files")
      files = std::atoi(v.c_str());
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(v.c_str()));
    else {
      std::fprintf(stderr, "bench_status: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (root.empty()) {
    std::printf("making %d data file(s) of %d documents in %s ...\n", files, docs,
                (base / "karbex-bench-status").c_str());
    root = MakeSite(base / "karbex-bench-status", docs, files);
  }
  const std::vector<std::string> roots = {root};

  // The data files there are, their sizes and documents.
  const auto site = http::ReadSiteStatus(roots);
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  std::size_t blocks = 0, stored = 0;
  for (const auto& folder : site.Roots[0].Folders) {
    for (const auto& file : folder.DataFiles) {
      if (!file.Examined()) continue;
      paths.push_back(file.Path);
      bytes += file.Bytes;
      blocks += file.Blocks;
      stored += file.Documents;
    }
  }
  std::printf("%s: %zu data file(s), %zu documents, %zu blocks, %.0f MB\n", root.c_str(), paths.size(), stored, blocks,
              static_cast<double>(bytes) / 1e6);

  std::vector<double> examine, page, metrics;
  std::size_t pageBytes = 0, metricsBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    examine.push_back(Seconds([&] {
      for (const auto& path : paths) (void)container::TKarbexReader(path).Examine();
    }));
    page.push_back(Seconds([&] { pageBytes = http::RenderStatusPage(roots).size(); }));
    metrics.push_back(Seconds([&] { metricsBytes = http::RenderMetrics(roots, {}).size(); }));
  }
  const double e = Median(examine), p = Median(page), m = Median(metrics);
  std::printf("median of %d rounds           seconds   per data file   x examination\n", rounds);
  std::printf("  examination alone (check)  %8.3f   %8.3f\n", e, e / static_cast<double>(paths.size()));
  std::printf("  status page  /             %8.3f   %8.3f        %5.2f   (%zu bytes of HTML)\n", p,
              p / static_cast<double>(paths.size()), p / e, pageBytes);
  std::printf("  metrics      /metrics      %8.3f   %8.3f        %5.2f   (%zu bytes)\n", m,
              m / static_cast<double>(paths.size()), m / e, metricsBytes);
  return 0;
}
