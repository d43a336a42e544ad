// The import run. One run at a time program-wide (a FIFO of turns); within a run the
// deletes of stored sources wait in a batch until their data files are synced, so that a
// run that dies anywhere leaves every document loose or stored whole.
#include "converter/core/import_runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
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
#include "platform/folder_lock.h"
#include "container/write_session.h"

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

// What a run keeps about data files across its folders and batches.
struct TRunMemory {
  std::set<std::string> Checked;                // data files checked whole in this run
  std::map<std::string, std::string> Refused;   // data file -> why no store goes into it
};

// The documents stored in one folder whose sources wait for the sync of their data
// files. The data files stay open for writing (others may read) until the sources are
// deleted, so what is deleted is exactly what the data file holds.
class TDeleteBatch {
public:
  TDeleteBatch(const TTraceHook& trace, TRunMemory& memory, TRunReporter* reporter)
      : FTrace(trace), FMemory(memory), FReporter(reporter) {}
  ~TDeleteBatch() = default;

  // Stores one document and queues its source for deletion. Raises the store's failure.
  void Store(std::uint32_t docNumber, const std::string& sourcePath, const container::TRangeRow& row) {
    const std::string dir = DirectoryPart(sourcePath);
    const std::string dataPath = dir + row.DataFileName;
    if (auto refused = FMemory.Refused.find(dataPath); refused != FMemory.Refused.end()) {
      throw std::runtime_error(refused->second);
    }
    TPending pending{sourcePath, dataPath, docNumber, {}, false};
    pending.Stamped = platform::GetFileStamp(sourcePath, pending.Stamp);
    // The source first: one that cannot be opened leaves the stored copy alone.
    platform::TFile source;
    if (platform::TFile::Open(sourcePath, platform::TAccess::Read, platform::TShare::None,
                              platform::TDisposition::OpenExisting, source) != platform::kErrNone) {
      throw std::runtime_error(container::CannotOpenMessage(sourcePath));
    }
    container::TWriteSession& session = SessionFor(dataPath, row.BaseNumber);
    try {
      session.Store(docNumber, source, sourcePath);
    } catch (...) {
      // A failed store leaves the number's slot empty: an earlier source of the same
      // number whose delete still waits has lost its stored copy and must stay loose.
      std::erase_if(FPending, [&](const TPending& p) { return p.DataPath == dataPath && p.DocNumber == docNumber; });
      if (session.Broken()) Reopen(dataPath);
      throw;
    }
    FDirs.insert(dir);
    FPending.push_back(std::move(pending));
    if (FTrace) FTrace(TTraceEvent::Stored, sourcePath, dataPath);
  }

  std::size_t Size() const noexcept { return FPending.size(); }

  // Syncs every data file stored into and every folder they lie in, then deletes the
  // sources whose stored copies are now on disk, and lets the data files go. A source
  // that changed since it was read, or whose data file or folder could not be synced,
  // stays. Returns the failures.
  std::vector<std::string> Flush() {
    std::vector<std::string> failures;
    // The data files are synced side by side: the file system then commits them
    // together instead of one journal commit after another.
    std::vector<std::pair<std::string, container::TWriteSession*>> files;
    for (auto& [path, session] : FSessions) files.emplace_back(path, session.get());
    std::vector<std::string> fileFailures(files.size());
    {
      std::vector<std::thread> helpers;
      auto sync = [&](std::size_t i) {
        try {
          files[i].second->Sync();
        } catch (const std::exception& e) {
          fileFailures[i] = std::string(e.what()) + " !";
        }
      };
      for (std::size_t i = 1; i < files.size(); ++i) helpers.emplace_back(sync, i);
      if (!files.empty()) sync(0);
      for (auto& t : helpers) t.join();
    }
    std::set<std::string> unsynced;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (fileFailures[i].empty()) {
        if (FTrace) FTrace(TTraceEvent::SyncedFile, files[i].first, {});
      } else {
        unsynced.insert(files[i].first);
        failures.push_back(fileFailures[i]);
      }
    }
    // Every folder stored into, not only those where a data file was made in this run:
    // one made by a run that died before its folder's sync is covered too.
    std::set<std::string> unsyncedDirs;
    for (const auto& dir : FDirs) {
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
    FDirs.clear();
    FSessions.clear();
    return failures;
  }

private:
  container::TWriteSession& SessionFor(const std::string& dataPath, std::uint32_t baseNumber) {
    auto found = FSessions.find(dataPath);
    if (found != FSessions.end()) return *found->second;
    // The first time a run meets a data file it checks the whole file and mends what a
    // crash may have left (leaked blocks, a growth cut short); a file that cannot be
    // trusted is refused for the rest of the run.
    container::TSessionOptions options;
    options.FullCheck = !FMemory.Checked.count(dataPath);
    options.Heal = true;
    std::unique_ptr<container::TWriteSession> session;
    try {
      session = std::make_unique<container::TWriteSession>(dataPath, baseNumber, options);
    } catch (const container::EKarbexError& e) {
      const std::string message = e.what();
      if (message.rfind("Damaged data file ", 0) == 0 || message == "Invalid Karbex File Type !") {
        FMemory.Refused[dataPath] = message;
      }
      throw;
    }
    FMemory.Checked.insert(dataPath);
    if (FReporter) {
      for (const auto& healed : session->Healed()) FReporter->Log(dataPath + ": " + healed);
    }
    return *FSessions.emplace(dataPath, std::move(session)).first->second;
  }

  // A session whose write failed takes no more changes: the next store opens the file
  // afresh and checks it whole. The documents it stored stay loose until a later run.
  void Reopen(const std::string& dataPath) {
    std::erase_if(FPending, [&](const TPending& p) { return p.DataPath == dataPath; });
    FSessions.erase(dataPath);
    FMemory.Checked.erase(dataPath);
  }

  struct TPending {
    std::string SourcePath;
    std::string DataPath;
    std::uint32_t DocNumber;
    platform::TFileStamp Stamp;
    bool Stamped;
  };
  const TTraceHook& FTrace;
  TRunMemory& FMemory;
  TRunReporter* FReporter;
  std::vector<TPending> FPending;
  std::set<std::string> FDirs;  // folders stored into
  std::map<std::string, std::unique_ptr<container::TWriteSession>> FSessions;
};

// Every match of a folder's pattern, in the order the search yields them.
std::vector<std::string> ListMatches(const std::string& pattern) {
  std::vector<std::string> names;
  platform::TDirSearch search;
  std::string name;
  if (search.First(pattern, name)) {
    do names.push_back(name);
    while (search.Next(name));
  }
  return names;
}

// Takes the folder's lock, waiting while another run (of any program) holds it. False
// when a stop came first or the folder cannot be locked (reported).
bool LockFolder(platform::TFolderLock& lock, const std::string& dir, const std::atomic<bool>& stop,
                TRunReporter* reporter, const TTraceHook& trace) {
  bool told = false;
  while (true) {
    const int err = lock.TryLock(dir);
    if (err == platform::kErrNone) break;
    if (err != platform::kErrSharingViolation) {
      if (reporter) {
        reporter->Log((dir.empty() ? std::string(".") : dir) + ": cannot be locked against other import runs (error " +
                      std::to_string(err) + ") !");
      }
      return false;
    }
    if (!told && reporter) {
      reporter->Log((dir.empty() ? std::string(".") : dir) +
                    ": another import run is working in this folder; waiting for it to finish");
    }
    told = true;
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (trace) trace(TTraceEvent::Locked, dir, {});
  return true;
}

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
  TRunMemory memory;

  for (const std::string& root : SplitRootList(RootList)) {
    for (const TFolder& folder : kFolders) {
      if (StopRequested.load()) break;
      const std::string dir = root + folder.Folder;
      const std::string pattern = dir + folder.Pattern;
      // A folder without matches (or that cannot be searched) is passed without a word.
      {
        platform::TDirSearch probe;
        std::string first;
        if (!probe.First(pattern, first)) continue;
      }
      platform::TFolderLock folderLock;
      if (!LockFolder(folderLock, dir, StopRequested, &reporter, trace)) {
        if (!StopRequested.load()) ++stats.Failed;
        continue;
      }
      // Listed under the lock: what another run stored meanwhile is gone.
      const std::vector<std::string> names = ListMatches(pattern);
      if (names.empty()) continue;
      reporter.Log(folder.StartMessage);
      reporter.FolderCounted(dir, names.size());
      stats.Found += names.size();

      // Two files of one number (10000007.htm and 10000007.HTM, or 10000007.old.htm):
      // the one the search yields last is stored, the others stay loose. Storing both
      // would delete the earlier one's source while the data file holds the later one.
      std::map<std::string, std::size_t> lastOf;
      for (std::size_t i = 0; i < names.size(); ++i) lastOf[NamePart(names[i])] = i;

      TDeleteBatch batch(trace, memory, &reporter);
      for (std::size_t i = 0; i < names.size() && !StopRequested.load(); ++i) {
        const std::string& name = names[i];
        try {
          if (i > 0) reporter.Step();
          const std::string part = NamePart(name);
          if (part.size() != 8) {
            ++stats.LeftBadName;
            continue;
          }
          const std::uint32_t docNumber = ToDocNumber(part);
          auto row = container::FindRange(docNumber);
          if (!row) {
            ++stats.LeftOutOfRange;
            continue;
          }
          if (lastOf[part] != i) {
            ++stats.LeftDuplicate;
            reporter.Log(dir + name + ": " + dir + names[lastOf[part]] + " has the same document number " + part +
                         " and is stored instead; " + name + " stays");
            continue;
          }
          batch.Store(docNumber, dir + name, *row);
          ++stats.Stored;
        } catch (...) {
          // A failure costs this match alone, the first one included.
          ++stats.Failed;
          reporter.Log(MessageOf(std::current_exception()));
        }
        if (batch.Size() >= syncBatch) {
          for (const auto& failure : batch.Flush()) {
            ++stats.Failed;
            reporter.Log(failure);
          }
        }
      }
      for (const auto& failure : batch.Flush()) {
        ++stats.Failed;
        reporter.Log(failure);
      }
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
  // A store must never meet a run's store in the same data file: the program's turn,
  // then the folder's lock against other programs.
  auto turn = FImpl->Acquire(nullptr);
  TTraceHook trace;
  {
    std::lock_guard lock(FImpl->HookMutex);
    trace = FImpl->Trace;
  }
  auto row = container::FindRange(DocNumber);
  if (!row) return;
  platform::TFolderLock folderLock;
  const std::atomic<bool> never{false};
  if (!LockFolder(folderLock, DirectoryPart(SourcePath), never, nullptr, trace)) {
    throw std::runtime_error(DirectoryPart(SourcePath) + ": cannot be locked against other import runs !");
  }
  TRunMemory memory;
  TDeleteBatch batch(trace, memory, nullptr);
  batch.Store(DocNumber, SourcePath, *row);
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
