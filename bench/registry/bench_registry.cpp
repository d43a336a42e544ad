// bench_registry [DIR] [KEYS] [VALUES]: the registry store in a folder of its own below
// DIR (default: the temporary folder), best of three rounds each:
//  - dbprep's registry step (delete the key with its subkeys, highest index first, create
//    it, write the five values, flush) over a key that holds KEYS subkeys (default
//    50000), each with a value;
//  - VALUES values (default 120000) set in one key in one batch and committed;
// each against a plain rewrite of the same store file (read it whole, write a temporary
// file, sync, rename), the least any change to the store costs. Prints the times and the
// ratio store / plain rewrite.
#include "dbprep/dbprep.h"
#include "platform/registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The floor: read the file whole and put it back atomically.
double PlainRewrite(const fs::path& path) {
  const auto start = Clock::now();
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path temp = path.string() + ".plain";
  FILE* out = std::fopen(temp.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  ::fsync(fileno(out));
  std::fclose(out);
  fs::rename(temp, path);
  return Seconds(start);
}

std::string ManyKeys(int keys) {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (int i = 0; i < keys; ++i) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Borland\\Interbase\\CurrentVersion\\Key" + std::to_string(i) +
            "]\n\"Value\"=\"" + std::to_string(i) + "\"\n\n";
  }
  return text;
}

double RegistryStep(const fs::path& path) {
  dbprep::TSystemHost host(path.string());
  const auto start = Clock::now();
  dbprep::TRegistry registry(host, platform::kHKeyLocalMachine);
  if (registry.KeyExists(dbprep::kRegistryKey)) registry.DeleteKey(dbprep::kRegistryKey);
  if (!registry.OpenKey(dbprep::kRegistryKey, true)) {
    std::fprintf(stderr, "cannot create the key: %s\n", host.RegistryProblem().c_str());
    std::exit(1);
  }
  for (const char* name : {"RootDirectory", "ServerDirectory", "Version", "GuardianOptions", "DefaultMode"}) {
    registry.WriteString(name, "x");
  }
  registry.Flush(dbprep::kRegistryKey);
  return Seconds(start);
}

double ManyValues(const fs::path& path, int values) {
  const auto start = Clock::now();
  platform::TRegistryStore store(path.string());
  platform::THKey key = 0;
  if (store.CreateKey(platform::kHKeyLocalMachine, "Software\\Many", platform::TRegAccess::AllAccess, key) != 0) {
    std::fprintf(stderr, "cannot create the key: %s\n", store.Problem().c_str());
    std::exit(1);
  }
  for (int i = 0; i < values; ++i) {
    store.SetValue(key, "Value" + std::to_string(i), platform::kRegSz, std::to_string(i) + '\0');
  }
  if (store.Commit() != 0) {
    std::fprintf(stderr, "cannot commit: %s\n", store.Problem().c_str());
    std::exit(1);
  }
  return Seconds(start);
}

void Print(const char* what, double store, double plain) {
  std::printf("%-52s store %8.3f s   plain rewrite %8.3f s   ratio %6.1f\n", what, store, plain, store / plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("bench_registry [DIR] [KEYS] [VALUES]\n");
    return 0;
  }
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int keys = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int values = argc > 3 ? std::atoi(argv[3]) : 120000;
  const fs::path dir = base / ("bench-registry-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "registry.reg";

  double step = 1e30, stepPlain = 1e30, many = 1e30, manyPlain = 1e30;
  const std::string keysText = ManyKeys(keys);
  for (int round = 0; round < kRounds; ++round) {
    WriteFile(file, keysText);
    stepPlain = std::min(stepPlain, PlainRewrite(file));
    step = std::min(step, RegistryStep(file));
    fs::remove(file);
    many = std::min(many, ManyValues(file, values));
    manyPlain = std::min(manyPlain, PlainRewrite(file));
    fs::remove(file);
  }
  Print(("registry step over " + std::to_string(keys) + " subkeys").c_str(), step, stepPlain);
  Print((std::to_string(values) + " values in one key, one batch").c_str(), many, manyPlain);
  fs::remove_all(dir);
  return 0;
}
