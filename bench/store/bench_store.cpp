// bench_store [DIR] [DOCS] [store|replace]: stores DOCS documents (default 20000) of 1-40 KB,
// fixed seed, into fresh data files across eight ranges, in the same run as a baseline
// that reads each source and appends its bytes to one plain file, synced as often as
// the store it is compared with syncs:
//   - with one TKarbexFS per document (as `karbex store` does: the data file opened,
//     the store made durable and the file let go for each document), over the first
//     1,000 documents, against the baseline with an fdatasync per document;
//   - with the data files held by one write session each for the round, published
//     every 256 documents (as an import run holds them; each publish syncs) and let go
//     with a checkpoint, against the baseline with an fdatasync every 256 documents and
//     at the end;
//   - the step-by-step I/O of the first version (the "before" figure; it never syncs),
//     against the baseline that never syncs.
// Prints documents/s and the ratio of the times; five rounds each, interleaved, the best
// of each kept (the machine is shared). When strace is installed, it also counts the
// system calls per stored document of each contender over the first 2000 documents.
//
// Then the replacement phase (alone with the third argument "replace"): 200 documents
// stored into a data file of 8,000 over numbers it holds (replacements) against 200
// stored under numbers it does not hold (new, the same bytes), each on its own copy of
// the file, in the same run: with one TKarbexFS per document opened as `karbex store`
// opens it (every chain checked first) and with the default open, and through one write
// session opened as an import run opens a data file. Prints both times and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "container/range_table.h"
#include "container/reader.h"
#include "container/uKarbexFS.h"
#include "container/write_session.h"
#include "platform/durable.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 5;
// The documents of the per-document rounds (each store pays its syncs).
constexpr std::size_t kPerDocumentDocs = 1000;
using Clock = std::chrono::steady_clock;

// Wall-clock and process CPU seconds of one round.
struct TTimes {
  double Wall = 1e30;
  double Cpu = 1e30;
};

double CpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

class TStopwatch {
public:
  TStopwatch() : FWall(Clock::now()), FCpu(CpuNow()) {}
  TTimes Stop() const { return {std::chrono::duration<double>(Clock::now() - FWall).count(), CpuNow() - FCpu}; }

private:
  Clock::time_point FWall;
  double FCpu;
};

void KeepBest(TTimes& best, const TTimes& round) {
  best.Wall = std::min(best.Wall, round.Wall);
  best.Cpu = std::min(best.Cpu, round.Cpu);
}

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

// The same store with the I/O pattern written out step by step, as the first version
// did it: the bitmap read afresh for every block, one bitmap byte read and written per
// bit, one extent appended and the header rewritten per growth, one write per block.
// Kept here as the "before" figure; its files come out byte for byte the same.
class TLiteralStore {
public:
  TLiteralStore(const std::string& path, std::uint32_t base) : FPath(path) {
    using namespace platform;
    if (FileExists(path)) {
      TFile file;
      Check(TFile::Open(path, TAccess::Read, TShare::ReadWrite, TDisposition::OpenExisting, file));
      file.ReadAt(container::kHeaderOffset, FHeader, 12);
      return;
    }
    std::memcpy(FHeader, "KARBEX", 6);
    for (int i = 0; i < 4; ++i) FHeader[6 + i] = static_cast<std::uint8_t>(base >> (8 * i));
    FHeader[10] = 1;
    TFile file;
    Check(TFile::Open(path, TAccess::ReadWrite, TShare::None, TDisposition::CreateAlways, file));
    std::vector<std::uint8_t> zeros(40960, 0);
    file.WriteAt(0, zeros.data(), zeros.size());
    zeros.assign(8192, 0);
    zeros[0] = 0x80;
    file.WriteAt(40960, zeros.data(), zeros.size());
    zeros.assign(16384, 0);
    file.WriteAt(49152, zeros.data(), zeros.size());
    file.WriteAt(container::kHeaderOffset, FHeader, 12);
  }

  void StoreFile(std::uint32_t number, const std::string& sourcePath) {
    using namespace platform;
    const std::uint32_t slot = number - Base();
    RemoveFile(slot);
    TFile file;
    TFile source;
    Check(TFile::Open(FPath, TAccess::ReadWrite, TShare::ReadWrite, TDisposition::OpenExisting, file));
    Check(TFile::Open(sourcePath, TAccess::Read, TShare::None, TDisposition::OpenExisting, source));
    const std::uint64_t size = source.Size();
    std::vector<std::uint16_t> list;
    for (std::uint64_t k = 0; k < size / 4094 + 1; ++k) {
      std::uint8_t bitmap[8192];
      file.ReadAt(0xA000, bitmap, sizeof bitmap);
      std::uint32_t block = 0;
      for (std::uint32_t i = 0; i < 8192 && block == 0; ++i) {
        if (bitmap[i] == 0xFF) continue;
        for (int p = 0; p < 8; ++p) {
          if ((bitmap[i] & (0x80 >> p)) == 0) {
            block = i * 8 + p;
            break;
          }
        }
      }
      if (block / 4 > Extents() - 1u) {
        std::vector<std::uint8_t> zeros(16384, 0);
        file.Append(zeros.data(), zeros.size());
        const std::uint16_t extents = Extents() + 1;
        FHeader[10] = static_cast<std::uint8_t>(extents);
        FHeader[11] = static_cast<std::uint8_t>(extents >> 8);
        file.WriteAt(container::kHeaderOffset, FHeader, 12);
      }
      std::uint8_t byte;
      file.ReadAt(0xA000 + block / 8, &byte, 1);
      byte |= static_cast<std::uint8_t>(0x80 >> (block % 8));
      file.WriteAt(0xA000 + block / 8, &byte, 1);
      list.push_back(static_cast<std::uint16_t>(block));
    }
    list.push_back(0);
    std::uint64_t position = 0;
    for (std::size_t k = 0; k + 1 < list.size(); ++k) {
      std::uint8_t buffer[4096] = {};
      position += source.ReadAt(position, buffer, 4094);
      buffer[4094] = static_cast<std::uint8_t>(list[k + 1]);
      buffer[4095] = static_cast<std::uint8_t>(list[k + 1] >> 8);
      file.WriteAt(0xC000 + list[k] * 4096ull, buffer, 4096);
    }
    const std::uint8_t entry[2] = {static_cast<std::uint8_t>(list[0]), static_cast<std::uint8_t>(list[0] >> 8)};
    file.WriteAt(2ull * slot, entry, 2);
  }

private:
  static void Check(int err) {
    if (err != platform::kErrNone) throw std::runtime_error("open failed: " + std::to_string(err));
  }
  std::uint32_t Base() const {
    return FHeader[6] | (FHeader[7] << 8) | (FHeader[8] << 16) | (std::uint32_t{FHeader[9]} << 24);
  }
  std::uint16_t Extents() const { return static_cast<std::uint16_t>(FHeader[10] | (FHeader[11] << 8)); }
  void RemoveFile(std::uint32_t slot) {
    using namespace platform;
    TFile file;
    Check(TFile::Open(FPath, TAccess::ReadWrite, TShare::Read, TDisposition::OpenExisting, file));
    std::uint8_t entry[2];
    file.ReadAt(2ull * slot, entry, 2);
    if ((entry[0] | entry[1]) == 0) return;
    throw std::runtime_error("the benchmark never replaces");
  }

  std::string FPath;
  std::uint8_t FHeader[12] = {};
};

TTimes LiteralRound(const std::vector<TDoc>& docs, const fs::path& dataDir) {
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  TStopwatch watch;
  for (const auto& doc : docs) {
    auto row = container::FindRange(doc.Number);
    TLiteralStore dataFile((dataDir / row->DataFileName).string(), row->BaseNumber);
    dataFile.StoreFile(doc.Number, doc.Path);
  }
  return watch.Stop();
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  for (const auto& entry : fs::directory_iterator(a)) {
    std::ifstream x(entry.path(), std::ios::binary);
    std::ifstream y(b / entry.path().filename(), std::ios::binary);
    std::string bx((std::istreambuf_iterator<char>(x)), {});
    std::string by((std::istreambuf_iterator<char>(y)), {});
    if (bx != by) return false;
  }
  return true;
}

TTimes StoreRound(const std::vector<TDoc>& docs, const fs::path& dataDir) {
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  TStopwatch watch;
  for (const auto& doc : docs) {
    auto row = container::FindRange(doc.Number);
    container::TKarbexFS dataFile((dataDir / row->DataFileName).string(), row->BaseNumber);
    dataFile.StoreFile(doc.Number, doc.Path);
  }
  return watch.Stop();
}

TTimes HeldRound(const std::vector<TDoc>& docs, const fs::path& dataDir) {
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  TStopwatch watch;
  std::map<std::string, std::unique_ptr<container::TWriteSession>> sessions;
  // The documents an import run stores between two syncs.
  constexpr std::size_t kBatch = 256;
  std::size_t stored = 0;
  for (const auto& doc : docs) {
    auto row = container::FindRange(doc.Number);
    const std::string path = (dataDir / row->DataFileName).string();
    auto& session = sessions[path];
    if (!session) {
      session = std::make_unique<container::TWriteSession>(path, row->BaseNumber, container::TSessionOptions{});
      session->DeferPublish(true);
    }
    platform::TFile source;
    if (platform::TFile::Open(doc.Path, platform::TAccess::Read, platform::TShare::None,
                              platform::TDisposition::OpenExisting, source) != platform::kErrNone) {
      throw std::runtime_error("cannot open " + doc.Path);
    }
    session->Store(doc.Number, source, doc.Path);
    // Published per batch, as an import run publishes before each sync.
    if (++stored % kBatch == 0) {
      for (auto& [name, held] : sessions) held->Publish();
    }
  }
  sessions.clear();
  return watch.Stop();
}

// syncEvery: 0 never syncs; n syncs the file after every n documents and at the end,
// and its folder once (the file is made in the round), as the stores do.
TTimes BaselineRound(const std::vector<TDoc>& docs, const fs::path& dataDir, std::size_t syncEvery) {
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  TStopwatch watch;
  platform::TFile out;
  if (platform::TFile::Open((dataDir / "plain.bin").string(), platform::TAccess::ReadWrite, platform::TShare::None,
                            platform::TDisposition::CreateAlways, out) != platform::kErrNone) {
    throw std::runtime_error("cannot create the baseline file");
  }
  if (syncEvery != 0 && platform::SyncDirectory(dataDir.string()) != platform::kErrNone) {
    throw std::runtime_error("cannot sync " + dataDir.string());
  }
  std::size_t written = 0;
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
    if (syncEvery != 0 && ++written % syncEvery == 0) out.Sync();
  }
  if (syncEvery != 0 && written % syncEvery != 0) out.Sync();
  out.Close();
  return watch.Stop();
}

// System calls per document of each contender, counted by strace -c -f over one round
// of the first docs documents (the sources are there already).
constexpr std::size_t kCountedDocs = 2000;

long CountedCalls(const std::string& self, const fs::path& dir, std::size_t docs, const std::string& name) {
  const fs::path report = dir / ("strace-" + name + ".txt");
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string out = report.string();
    const std::string docsText = std::to_string(docs);
    const std::string modeText = "one:" + name;
    const std::string dirText = dir.parent_path().string();
    ::execlp("strace", "strace", "-c", "-f", "-o", out.c_str(), self.c_str(), dirText.c_str(), docsText.c_str(),
             modeText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // The last line: "100.00  seconds  usecs  CALLS  ERRORS total".
  std::ifstream in(report);
  std::string line;
  std::string total;
  while (std::getline(in, line)) {
    if (line.find("total") != std::string::npos) total = line;
  }
  if (total.empty()) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream words(total); words >> field;) fields.push_back(field);
  return fields.size() >= 4 ? std::stol(fields[3]) : -1;
}

void CountCalls(const std::string& self, const fs::path& dir, std::size_t docs) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) {
    std::printf("system calls per document: not counted (strace is not installed)\n");
    return;
  }
  // The one-round runs generate the same documents and skip writing them; the few calls
  // of start-up and set-up are counted too (a fraction of a call per document).
  const long base = CountedCalls(self, dir, docs, "baseline");
  const long perDoc = CountedCalls(self, dir, docs, "perdoc");
  const long held = CountedCalls(self, dir, docs, "held");
  if (base <= 0 || perDoc <= 0 || held <= 0) {
    std::printf("system calls per document: strace did not give counts\n");
    return;
  }
  const double d = static_cast<double>(docs);
  std::printf(
      "system calls per document (strace -c -f, %zu documents): baseline %.1f, store per document %.1f, "
      "held store %.1f\n",
      docs, base / d, perDoc / d, held / d);
}

// The replacement phase: one data file holding kFilledDocs documents, into which
// kChangedDocs documents are stored either over stored numbers (replacements) or under
// numbers it does not hold (new documents, the same bytes). Each contender works on its
// own copy of the file, put on disk before the clock starts.
constexpr std::size_t kFilledDocs = 8000;
constexpr std::size_t kChangedDocs = 200;
constexpr int kChangeRounds = 3;
constexpr std::uint32_t kChangeBase = 10000001;  // NORM_1.DAT

// Stores the documents with one TKarbexFS each, opened with options.
TTimes PerDocumentChanges(const std::vector<TDoc>& docs, const std::string& path,
                          const container::TSessionOptions& options) {
  TStopwatch watch;
  for (const auto& doc : docs) {
    container::TKarbexFS dataFile(path, kChangeBase);
    dataFile.SetSessionOptions(options);
    dataFile.StoreFile(doc.Number, doc.Path);
  }
  return watch.Stop();
}

// Stores the documents through one write session opened as an import run opens a data
// file the first time (every chain checked, benign damage healed), published once and
// let go with a checkpoint.
TTimes SessionChanges(const std::vector<TDoc>& docs, const std::string& path) {
  TStopwatch watch;
  container::TSessionOptions options;
  options.FullCheck = true;
  options.Heal = true;
  container::TWriteSession session(path, kChangeBase, options);
  session.DeferPublish(true);
  for (const auto& doc : docs) {
    platform::TFile source;
    if (platform::TFile::Open(doc.Path, platform::TAccess::Read, platform::TShare::None,
                              platform::TDisposition::OpenExisting, source) != platform::kErrNone) {
      throw std::runtime_error("cannot open " + doc.Path);
    }
    session.Store(doc.Number, source, doc.Path);
  }
  // As an import run lets a data file go: published, synced, the replaced copies freed.
  session.Checkpoint();
  return watch.Stop();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data file after a round: sound, and every changed document holds its source's bytes.
void CheckChanged(const std::string& path, const std::vector<TDoc>& docs) {
  container::TKarbexReader reader(path);
  const auto problems = reader.Check();
  if (!problems.empty()) throw std::runtime_error(path + ": " + problems.front());
  for (const auto& doc : docs) {
    std::string stored;
    reader.ReadDocument(doc.Number, false, [&](const char* data, std::size_t size) { stored.append(data, size); });
    if (stored != ReadWhole(doc.Path)) {
      throw std::runtime_error(path + ": document " + std::to_string(doc.Number) + " does not hold its source");
    }
  }
}

void ReplacementPhase(const fs::path& dir) {
  fs::create_directories(dir / "changes");
  std::mt19937 random(20261217);
  auto body = [&](std::vector<char>& bytes) {
    bytes.resize(1024 + random() % (40 * 1024 - 1024 + 1));
    for (auto& b : bytes) b = static_cast<char>(' ' + random() % 95);
  };
  // The filled data file, stored through one session, in a random order of numbers.
  const std::string filled = (dir / "changes" / "filled.DAT").string();
  std::vector<std::uint32_t> slots(20000);
  for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  std::shuffle(slots.begin(), slots.begin() + kFilledDocs, random);
  std::uint64_t filledBytes = 0;
  {
    container::TWriteSession session(filled, kChangeBase, container::TSessionOptions{});
    session.DeferPublish(true);
    std::vector<char> bytes;
    for (std::size_t i = 0; i < kFilledDocs; ++i) {
      body(bytes);
      session.Store(kChangeBase + slots[i], reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "fill");
      filledBytes += bytes.size();
      if (i % 256 == 255) session.Publish();
    }
    session.Publish();
    session.Sync();
  }
  // kChangedDocs stored numbers and as many free ones, in random order, with the same
  // new bytes for both.
  std::shuffle(slots.begin(), slots.begin() + kFilledDocs, random);
  std::shuffle(slots.begin() + kFilledDocs, slots.end(), random);
  std::vector<TDoc> replaced;
  std::vector<TDoc> added;
  std::uint64_t changedBytes = 0;
  std::vector<char> bytes;
  for (std::size_t i = 0; i < kChangedDocs; ++i) {
    body(bytes);
    changedBytes += bytes.size();
    for (auto [list, number] :
         {std::pair{&replaced, kChangeBase + slots[i]}, std::pair{&added, kChangeBase + slots[kFilledDocs + i]}}) {
      TDoc doc{number, (dir / "changes" / (std::to_string(number) + ".htm")).string(), bytes.size()};
      WriteFile(doc.Path, bytes);
      list->push_back(std::move(doc));
    }
  }

  container::TSessionOptions asStoreTool;  // as `karbex store` opens a data file
  asStoreTool.FullCheck = true;
  const container::TSessionOptions plainOpen;
  struct TWay {
    const char* Name;
    std::function<TTimes(const std::vector<TDoc>&, const std::string&)> Run;
    TTimes Replace;
    TTimes New;
  } ways[] = {
      {"TKarbexFS per document, full check (karbex store)",
       [&](const std::vector<TDoc>& d, const std::string& p) { return PerDocumentChanges(d, p, asStoreTool); },
       {},
       {}},
      {"TKarbexFS per document, default open",
       [&](const std::vector<TDoc>& d, const std::string& p) { return PerDocumentChanges(d, p, plainOpen); },
       {},
       {}},
      {"one write session (as an import run)", SessionChanges, {}, {}},
  };
  const std::string copy = (dir / "changes" / "NORM_1.DAT").string();
  for (int round = 0; round < kChangeRounds; ++round) {
    for (auto& way : ways) {
      // Replacements first in even rounds, new documents first in odd ones.
      for (int k = 0; k < 2; ++k) {
        const bool replace = (k + round) % 2 == 0;
        const auto& docs = replace ? replaced : added;
        fs::copy_file(filled, copy, fs::copy_options::overwrite_existing);
        {
          platform::TFile file;
          if (platform::TFile::Open(copy, platform::TAccess::ReadWrite, platform::TShare::ReadWrite,
                                    platform::TDisposition::OpenExisting, file) != platform::kErrNone) {
            throw std::runtime_error("cannot open " + copy);
          }
          file.Sync();
        }
        KeepBest(replace ? way.Replace : way.New, way.Run(docs, copy));
        CheckChanged(copy, docs);
      }
    }
  }
  std::printf(
      "\nreplacement phase: one data file of %zu documents (%.1f MB); %zu documents (%.1f MB) stored over "
      "stored numbers (replace) or under new ones (new); best of %d rounds\n",
      kFilledDocs, filledBytes / 1e6, kChangedDocs, changedBytes / 1e6, kChangeRounds);
  for (const auto& way : ways) {
    std::printf(
        "%-50s replace %7.3f s (%6.3f cpu)  new %7.3f s (%6.3f cpu)  ratio %5.2f wall %5.2f cpu "
        "(target <= 1.5)\n",
        way.Name, way.Replace.Wall, way.Replace.Cpu, way.New.Wall, way.New.Cpu, way.Replace.Wall / way.New.Wall,
        way.Replace.Cpu / way.New.Cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::printf(
        "usage: bench_store [DIR] [DOCS] [store|replace]\n"
        "  store: the per-document store rounds only (for profiling)\n"
        "  replace: the replacement phase only (%zu documents replaced or added in a data file of %zu)\n"
        "  works in DIR/karbex-bench-store (DIR defaults to the temporary folder), "
        "which it empties first\n",
        kChangedDocs, kFilledDocs);
    return 0;
  }
  // Always a folder of our own below DIR: it is emptied first.
  const fs::path dir = (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "karbex-bench-store";
  const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 20000;
  // A third argument "store" runs the store rounds only (for profiling); "one:NAME" runs
  // one round of contender NAME over sources already made (under strace, to count calls).
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool storeOnly = mode == "store";
  try {
    const bool one = mode.rfind("one:", 0) == 0;
    if (!one) fs::remove_all(dir);
    if (mode == "replace") {
      ReplacementPhase(dir);
      fs::remove_all(dir);
      return 0;
    }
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
      if (!one) WriteFile(doc.Path, bytes);
      total += size;
      docs.push_back(std::move(doc));
    }
    std::shuffle(docs.begin(), docs.end(), random);
    if (one) {
      const std::string name = mode.substr(4);
      if (name == "baseline")
        BaselineRound(docs, dir / "count", 256);
      else if (name == "perdoc")
        StoreRound(docs, dir / "count");
      else if (name == "held")
        HeldRound(docs, dir / "count");
      else
        return 2;
      return 0;
    }

    // A durable store per document costs its syncs: those rounds take the first documents.
    const std::vector<TDoc> firstDocs(docs.begin(), docs.begin() + std::min(count, kPerDocumentDocs));
    TTimes bestStore;
    TTimes bestBase;
    TTimes bestBaseBatch;
    TTimes bestBaseEach;
    TTimes bestLiteral;
    TTimes bestHeld;
    for (int round = 0; round < kRounds; ++round) {
      if (!storeOnly) {
        KeepBest(bestBase, BaselineRound(docs, dir / "plain", 0));
        KeepBest(bestBaseBatch, BaselineRound(docs, dir / "plain", 256));
        KeepBest(bestBaseEach, BaselineRound(firstDocs, dir / "plain", 1));
      }
      KeepBest(bestStore, StoreRound(firstDocs, dir / "data"));
      if (!storeOnly) KeepBest(bestHeld, HeldRound(docs, dir / "held"));
      if (!storeOnly && round < 2) KeepBest(bestLiteral, LiteralRound(docs, dir / "literal"));
    }
    if (!storeOnly && !SameFiles(dir / "held", dir / "literal")) {
      std::fprintf(stderr, "bench_store: the two stores wrote different bytes\n");
      return 1;
    }
    // The stored files must hold what was stored, or the figures mean nothing.
    std::size_t problems = 0;
    for (const char* folder : {"data", "held"}) {
      if (storeOnly && std::string(folder) == "held") continue;
      for (const auto& entry : fs::directory_iterator(dir / folder)) {
        problems += container::TKarbexReader(entry.path().string()).Check().size();
      }
    }

    std::printf("documents: %zu, %.1f MB, sizes 1-40 KB, 8 data files\n", count, total / 1e6);
    auto line = [&](const char* name, std::size_t n, const TTimes& t) {
      std::printf("%-52s %6zu docs %8.3f s wall %9.0f docs/s   %8.3f s cpu\n", name, n, t.Wall, n / t.Wall, t.Cpu);
    };
    if (!storeOnly) {
      line("baseline, never synced", count, bestBase);
      line("baseline, fdatasync every 256 documents and at end", count, bestBaseBatch);
      line("baseline, fdatasync per document", firstDocs.size(), bestBaseEach);
    }
    line("store (TKarbexFS per document)", firstDocs.size(), bestStore);
    if (!storeOnly) {
      line("store (data files held, as an import run)", count, bestHeld);
      line("store, step-by-step I/O (before; 2 rounds; no sync)", count, bestLiteral);
      std::printf("ratio held store/baseline synced every 256: %.2f wall, %.2f cpu (target <= 1.30)\n",
                  bestHeld.Wall / bestBaseBatch.Wall, bestHeld.Cpu / bestBaseBatch.Cpu);
      std::printf("ratio store per document/baseline synced per document: %.2f wall, %.2f cpu\n",
                  bestStore.Wall / bestBaseEach.Wall, bestStore.Cpu / bestBaseEach.Cpu);
      std::printf("ratio step-by-step/baseline never synced: %.2f wall, %.2f cpu\n", bestLiteral.Wall / bestBase.Wall,
                  bestLiteral.Cpu / bestBase.Cpu);
    }
    std::printf("check of the data files: %zu problems\n", problems);
    if (!storeOnly) CountCalls(argv[0], dir, std::min<std::size_t>(count, kCountedDocs));
    if (!storeOnly) ReplacementPhase(dir);
    fs::remove_all(dir);
    return problems == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_store: %s\n", e.what());
    return 1;
  }
}
