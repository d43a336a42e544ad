// The import run. One run at a time program-wide (a FIFO of turns); within a run the
// deletes of stored sources wait in a batch until their data files are synced, so that a
// run that dies anywhere leaves every document loose or stored whole.
#include "converter/core/import_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "container/range_table.h"
#include "container/uKarbexFS.h"
#include "platform/dir_search.h"
#include "platform/durable.h"
#include "platform/file.h"

namespace converter {
namespace {

struct TFolder {
  const char* Folder;
  const char* Pattern;
  const char* StartMessage;
};

// "开始转换普通文本..." and "开始转换公司文本..." in GBK.
constexpr TFolder kFolders[] = {
    {"OTHER/", "1*.htm", "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE..."},
    {"ltd/", "2*.htm", "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE..."},
};

// The name part of an entry: its name before the first "." (empty without one).
std::string NamePart(const std::string& name) {
  auto dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Decimal digits only; anything else is not a valid integer value.
std::uint32_t ToDocNumber(const std::string& text) {
  std::uint64_t value = 0;
  bool ok = !text.empty() && text.size() <= 9;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok) throw std::runtime_error("'" + text + "' is not a valid integer value");
  return static_cast<std::uint32_t>(value);
}

// Directory part of a path: up to and including its last '/'.
std::string DirectoryPart(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure !";
  }
}

}  // namespace

std::vector<std::string> SplitRootList(const std::string& rootList) {
  std::vector<std::string> roots;
  std::string rest = rootList;
  for (auto comma = rest.find(','); comma != std::string::npos; comma = rest.find(',')) {
    roots.push_back(rest.substr(0, comma));
    rest = rest.substr(comma + 1);
  }
  if (!rest.empty()) roots.push_back(rest);
  return roots;
}

namespace {

// The turns of the whole program: one run (or lone ImportDocument) at a time, whatever
// runner it belongs to, served in order of arrival.
struct TTurnQueue {
  std::mutex Mutex;
  std::condition_variable Cv;
  std::deque<std::uint64_t> Waiting;  // tickets in order of arrival
  std::uint64_t NextTicket = 0;
  bool Busy = false;
};

TTurnQueue& Turns() {
  static TTurnQueue queue;
  return queue;
}

}  // namespace

struct TImportRunner::TImpl {
  std::string RootList;

  std::atomic<bool> StopRequested{false};
  std::mutex HookMutex;  // guards the two settings below against a run reading them
  TTraceHook Trace;
  std::size_t SyncBatch = kSyncBatch;

  std::unique_ptr<TTurn> Acquire(const std::chrono::steady_clock::time_point* deadline);
  std::string Run(TRunReporter& reporter, TRunStats& stats);
};

TImportRunner::TTurn::~TTurn() {
  TTurnQueue& q = Turns();
  std::lock_guard lock(q.Mutex);
  q.Busy = false;
  q.Cv.notify_all();
}

std::unique_ptr<TImportRunner::TTurn> TImportRunner::TImpl::Acquire(
    const std::chrono::steady_clock::time_point* deadline) {
  TTurnQueue& q = Turns();
  std::unique_lock lock(q.Mutex);
  const std::uint64_t ticket = q.NextTicket++;
  q.Waiting.push_back(ticket);
  auto ready = [&] { return !q.Busy && q.Waiting.front() == ticket; };
  if (deadline) {
    if (!q.Cv.wait_until(lock, *deadline, ready)) {
      q.Waiting.erase(std::find(q.Waiting.begin(), q.Waiting.end(), ticket));
      q.Cv.notify_all();  // the next in line may now be at the front
      return nullptr;
    }
  } else {
    q.Cv.wait(lock, ready);
  }
  q.Waiting.pop_front();
  q.Busy = true;
  return std::unique_ptr<TTurn>(new TTurn(*this));
}

namespace {

// Stored documents whose sources wait for the sync of their data files.
class TDeleteBatch {
public:
  TDeleteBatch(const TTraceHook& trace) : FTrace(trace) {}

  // Stores one document and queues its source for deletion. Raises the store's failure.
  void Store(std::uint32_t docNumber, const std::string& sourcePath) {
    auto row = container::FindRange(docNumber);
    if (!row) return;
    const std::string dir = DirectoryPart(sourcePath);
    const std::string dataPath = dir + row->DataFileName;
    const bool existed = platform::FileExists(dataPath);
    TPending pending{sourcePath, dataPath, docNumber, {}, false};
    pending.Stamped = platform::GetFileStamp(sourcePath, pending.Stamp);
    try {
      container::TKarbexFS dataFile(dataPath, row->BaseNumber);
      dataFile.StoreFile(docNumber, sourcePath);
    } catch (...) {
      // A failed store leaves the number's slot empty: an earlier source of the same
      // number whose delete still waits has lost its stored copy and must stay loose.
      std::erase_if(FPending, [&](const TPending& p) { return p.DataPath == dataPath && p.DocNumber == docNumber; });
      throw;
    }
    if (!existed) FNewIn.insert(dir);
    FFiles.insert(dataPath);
    FPending.push_back(std::move(pending));
    if (FTrace) FTrace(TTraceEvent::Stored, sourcePath, dataPath);
  }

  std::size_t Size() const noexcept { return FPending.size(); }

  // Syncs every touched data file (and every folder that got a new one), then deletes
  // the sources whose stored copies are now on disk. A source that changed since it
  // was read, or whose data file could not be synced, stays. Returns the failures.
  std::vector<std::string> Flush() {
    std::vector<std::string> failures;
    // The data files are synced side by side: the file system then commits them
    // together instead of one journal commit after another.
    const std::vector<std::string> files(FFiles.begin(), FFiles.end());
    std::vector<std::string> fileFailures(files.size());
    {
      std::vector<std::thread> helpers;
      for (std::size_t i = 1; i < files.size(); ++i)
        helpers.emplace_back([&, i] { fileFailures[i] = SyncDataFile(files[i]); });
      if (!files.empty()) fileFailures[0] = SyncDataFile(files[0]);
      for (auto& t : helpers) t.join();
    }
    std::set<std::string> unsynced;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (fileFailures[i].empty()) {
        if (FTrace) FTrace(TTraceEvent::SyncedFile, files[i], {});
      } else {
        unsynced.insert(files[i]);
        failures.push_back(fileFailures[i]);
      }
    }
    std::set<std::string> unsyncedDirs;
    for (const auto& dir : FNewIn) {
      if (platform::SyncDirectory(dir) == platform::kErrNone) {
        if (FTrace) FTrace(TTraceEvent::SyncedDir, dir, {});
      } else {
        unsyncedDirs.insert(dir);
        failures.push_back((dir.empty() ? std::string(".") : dir) + ": cannot be synced !");
      }
    }
    for (const auto& p : FPending) {
      if (unsynced.count(p.DataPath) || unsyncedDirs.count(DirectoryPart(p.DataPath))) continue;
      platform::TFileStamp now;
      if (!p.Stamped || !platform::GetFileStamp(p.SourcePath, now) || !(now == p.Stamp)) continue;
      platform::DeleteFile(p.SourcePath);  // a refused delete leaves the source; stored again next run
      if (FTrace) FTrace(TTraceEvent::Deleted, p.SourcePath, {});
    }
    FPending.clear();
    FFiles.clear();
    FNewIn.clear();
    return failures;
  }

private:
  // "" when the data file's bytes are on disk, else the failure's message.
  static std::string SyncDataFile(const std::string& path) {
    platform::TFile file;
    int rc = platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::ReadWrite,
                                   platform::TDisposition::OpenExisting, file);
    if (rc != platform::kErrNone) return path + ": cannot be opened to sync it (error " + std::to_string(rc) + ") !";
    try {
      file.Sync();
    } catch (const std::exception& e) {
      return path + ": " + e.what() + " !";
    }
    return {};
  }

  struct TPending {
    std::string SourcePath;
    std::string DataPath;
    std::uint32_t DocNumber;
    platform::TFileStamp Stamp;
    bool Stamped;
  };
  const TTraceHook& FTrace;
  std::vector<TPending> FPending;
  std::set<std::string> FFiles;
  std::set<std::string> FNewIn;  // folders in which a data file was created
};

}  // namespace

std::string TImportRunner::TImpl::Run(TRunReporter& reporter, TRunStats& stats) {
  TTraceHook trace;
  std::size_t syncBatch;
  {
    std::lock_guard lock(HookMutex);
    trace = Trace;
    syncBatch = std::max<std::size_t>(SyncBatch, 1);
  }
  // After a stop nothing more is done, and the reporter (perhaps being torn down) is
  // not touched.
  if (StopRequested.load()) return kRunSucceeded;
  TDeleteBatch batch(trace);
  auto flush = [&] {
    for (const auto& failure : batch.Flush()) {
      ++stats.Failed;
      reporter.Log(failure);
    }
  };
  auto handleEntry = [&](const std::string& dir, const std::string& name) {
    const std::string part = NamePart(name);
    if (part.size() != 8) return;
    const std::uint32_t docNumber = ToDocNumber(part);
    const std::size_t before = batch.Size();
    batch.Store(docNumber, dir + name);
    if (batch.Size() > before) ++stats.Stored;
  };

  for (const std::string& root : SplitRootList(RootList)) {
    for (const TFolder& folder : kFolders) {
      if (StopRequested.load()) break;
      const std::string dir = root + folder.Folder;
      platform::TDirSearch search;
      std::string name;
      bool firstDone = false;
      try {
        if (search.First(dir + folder.Pattern, name)) {
          reporter.Log(folder.StartMessage);
          handleEntry(dir, name);
          firstDone = true;
        }
      } catch (...) {
        ++stats.Failed;
        reporter.Log(MessageOf(std::current_exception()));
      }
      // A failure on the first match ends the folder: its other documents wait.
      while (firstDone && !StopRequested.load() && search.Next(name)) {
        try {
          reporter.Step();
          handleEntry(dir, name);
        } catch (...) {
          ++stats.Failed;
          reporter.Log(MessageOf(std::current_exception()));
        }
        if (batch.Size() >= syncBatch) flush();
      }
      search.Close();
      flush();
    }
    if (StopRequested.load()) break;
  }
  // A run stopped for shutdown has not finished: no closing line.
  if (!StopRequested.load()) reporter.Log(kRunSucceeded);
  reporter.ResetProgress();
  return kRunSucceeded;
}

TImportRunner::TImportRunner(std::string rootList) : FImpl(std::make_unique<TImpl>()) {
  FImpl->RootList = std::move(rootList);
}

TImportRunner::~TImportRunner() = default;

const std::string& TImportRunner::RootList() const noexcept { return FImpl->RootList; }

std::string TImportRunner::RunImport(TRunReporter& reporter) {
  TRunStats stats;
  return RunImport(reporter, stats);
}

std::string TImportRunner::RunImport(TRunReporter& reporter, TRunStats& stats) {
  auto turn = FImpl->Acquire(nullptr);
  return FImpl->Run(reporter, stats);
}

std::unique_ptr<TImportRunner::TTurn> TImportRunner::TryBeginRun(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  return FImpl->Acquire(&deadline);
}

std::string TImportRunner::RunImportHeld(TTurn& turn, TRunReporter& reporter) {
  TRunStats stats;
  return RunImportHeld(turn, reporter, stats);
}

std::string TImportRunner::RunImportHeld(TTurn& turn, TRunReporter& reporter, TRunStats& stats) {
  (void)turn;  // proof that the caller holds the program's turn
  return FImpl->Run(reporter, stats);
}

void TImportRunner::RequestStop() noexcept { FImpl->StopRequested.store(true); }

void TImportRunner::ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath) {
  // A store must never meet a run's store in the same data file.
  auto turn = FImpl->Acquire(nullptr);
  TTraceHook trace;
  {
    std::lock_guard lock(FImpl->HookMutex);
    trace = FImpl->Trace;
  }
  TDeleteBatch batch(trace);
  batch.Store(DocNumber, SourcePath);
  auto failures = batch.Flush();
  if (!failures.empty()) throw std::runtime_error(failures.front());
}

void TImportRunner::SetTraceHook(TTraceHook hook) {
  std::lock_guard lock(FImpl->HookMutex);
  FImpl->Trace = std::move(hook);
}

void TImportRunner::SetSyncBatch(std::size_t documents) {
  std::lock_guard lock(FImpl->HookMutex);
  FImpl->SyncBatch = documents;
}

}  // namespace converter
