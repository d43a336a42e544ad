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
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "container/range_table.h"
#include "container/uKarbexFS.h"
#include "platform/dir_search.h"
#include "platform/display_path.h"
#include "platform/durable.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder_lock.h"
#include "container/write_session.h"
#include "converter/core/document_name.h"

namespace converter {
namespace {

struct TFolder {
  const char* Folder;
  const char* Pattern;
  const char* StartMessage;
};

// The folders and patterns are the document-name rules' (converter/core/document_name.h);
// the start messages "开始转换普通文本..." and "开始转换公司文本..." in GBK.
const TFolder kFolders[] = {
    {DocumentFolders()[0].Folder, DocumentFolders()[0].Pattern, "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE..."},
    {DocumentFolders()[1].Folder, DocumentFolders()[1].Pattern, "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE..."},
};

// Directory part of a path: up to and including its last '/'.
std::string DirectoryPart(const std::string& path) {
#ifdef _WIN32
  // A caller's path (ImportDocument's) may use Windows' own separator.
  auto slash = path.find_last_of("/\\");
#else
  auto slash = path.find_last_of('/');
#endif
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A folder as log lines name it.
std::string Shown(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

// "what: the system's words", or the number when the system has none.
std::string WithReason(const std::string& what, int err) {
  const std::string text = platform::ErrorText(what, err);
  return text == what ? what + " (error " + std::to_string(err) + ")" : text;
}

// A document that goes into a data file already refused in this run: it fails like the
// first one, whose line told why; the run counts it without telling it again.
class ERefusedBefore : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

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

// The program's turn, held from its construction (which waits for it) to its end.
class TTurn {
public:
  TTurn() {
    TTurnQueue& q = Turns();
    std::unique_lock lock(q.Mutex);
    const std::uint64_t ticket = q.NextTicket++;
    q.Waiting.push_back(ticket);
    q.Cv.wait(lock, [&] { return !q.Busy && q.Waiting.front() == ticket; });
    q.Waiting.pop_front();
    q.Busy = true;
  }
  ~TTurn() {
    TTurnQueue& q = Turns();
    std::lock_guard lock(q.Mutex);
    q.Busy = false;
    q.Cv.notify_all();
  }
  TTurn(const TTurn&) = delete;
  TTurn& operator=(const TTurn&) = delete;
};

}  // namespace

struct TImportRunner::TImpl {
  std::string RootList;

  std::atomic<bool> StopRequested{false};
  std::mutex HookMutex;  // guards the two settings below against a run reading them
  TTraceHook Trace;
  std::size_t SyncBatch = kSyncBatch;

  std::string Run(TRunReporter& reporter, TRunStats& stats);
};

namespace {

// What a run keeps about data files across its folders and batches.
struct TRunMemory {
  std::set<std::string> Checked;                // data files checked whole in this run
  std::map<std::string, std::string> Refused;   // data file -> why no store goes into it
};

// A source opened (shared with no one) and, unless it is very large, read whole, ahead
// of its store. The stamp is taken before the open, as the delete compares it.
struct TSource {
  std::size_t Index = 0;  // in the folder's list of matches
  std::string Path;
  platform::TFileStamp Stamp;
  bool Stamped = false;
  platform::TFile File;
  std::vector<std::uint8_t> Bytes;
  bool InMemory = false;
  std::string Error;  // the store's failure when the source cannot be opened or read
};

// Sources larger than this are not read ahead but stored straight from the file.
constexpr std::uint64_t kMaxAheadBytes = 32u << 20;

TSource ReadSource(std::size_t index, const std::string& path) {
  TSource source;
  source.Index = index;
  source.Path = path;
  source.Stamped = platform::GetFileStamp(path, source.Stamp);
  if (platform::TFile::Open(path, platform::TAccess::Read, platform::TShare::None, platform::TDisposition::OpenExisting,
                            source.File) != platform::kErrNone) {
    source.Error = container::CannotOpenMessage(path);
    return source;
  }
  const std::uint64_t size = source.File.SizeAtOpen();
  if (size > kMaxAheadBytes) return source;
  source.Bytes.resize(static_cast<std::size_t>(size));
  try {
    // The size as the open found it: a source that shrinks meanwhile is a short read.
    if (source.File.ReadAt(0, source.Bytes.data(), source.Bytes.size()) != source.Bytes.size()) {
      source.Error = container::ReadFailedMessage(path, "the file ended before its size");
    }
  } catch (const platform::TIoError& e) {
    source.Error = container::ReadFailedMessage(path, e.what());
  }
  source.InMemory = source.Error.empty();
  return source;
}

// Opens and reads a folder's sources on a thread of its own, in the order they will be
// stored, a bounded amount ahead of the store.
class TSourceAhead {
public:
  explicit TSourceAhead(std::vector<std::pair<std::size_t, std::string>> jobs) : FJobs(std::move(jobs)) {
    if (!FJobs.empty()) FThread = std::thread([this] { Work(); });
  }
  ~TSourceAhead() {
    {
      std::lock_guard lock(FMutex);
      FQuit = true;
    }
    FCv.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  TSourceAhead(const TSourceAhead&) = delete;
  TSourceAhead& operator=(const TSourceAhead&) = delete;

  // The source of match index; the matches are asked for in the order of the jobs.
  TSource Take(std::size_t index) {
    std::unique_lock lock(FMutex);
    FCv.wait(lock, [&] { return !FReady.empty(); });
    TSource source = std::move(FReady.front());
    FReady.pop_front();
    FBytes -= source.Bytes.size();
    lock.unlock();
    FCv.notify_all();
    if (source.Index != index) throw std::logic_error("sources read ahead out of order");
    return source;
  }

private:
  static constexpr std::size_t kMaxItems = 64;
  static constexpr std::size_t kMaxBytes = 16u << 20;

  void Work() {
    for (const auto& [index, path] : FJobs) {
      {
        std::unique_lock lock(FMutex);
        FCv.wait(lock, [&] { return FQuit || FReady.empty() || (FReady.size() < kMaxItems && FBytes < kMaxBytes); });
        if (FQuit) return;
      }
      TSource source = ReadSource(index, path);
      {
        std::lock_guard lock(FMutex);
        FBytes += source.Bytes.size();
        FReady.push_back(std::move(source));
      }
      FCv.notify_all();
    }
  }

  const std::vector<std::pair<std::size_t, std::string>> FJobs;
  std::mutex FMutex;
  std::condition_variable FCv;
  std::deque<TSource> FReady;
  std::size_t FBytes = 0;
  bool FQuit = false;
  std::thread FThread;
};

// The documents stored in one folder whose sources wait for the sync of their data
// files. The data files stay open for writing (others may read) until the sources are
// deleted, so what is deleted is exactly what the data file holds.
//
// A full batch is synced and its sources deleted on a thread of its own while the next
// batch is stored into the same sessions: the sessions stay held by both until the
// deletes are done, and a sync covers every write made before it.
class TDeleteBatch {
public:
  TDeleteBatch(const TTraceHook& trace, TRunMemory& memory, TRunReporter* reporter)
      : FTrace(trace), FMemory(memory), FReporter(reporter) {}
  ~TDeleteBatch() {
    if (FFlusher.joinable()) FFlusher.join();
  }

  // Stores one document and queues its source for deletion. Raises the store's failure.
  void Store(std::uint32_t docNumber, TSource source, const container::TRangeRow& row) {
    const std::string dir = DirectoryPart(source.Path);
    const std::string dataPath = dir + row.DataFileName;
    if (auto refused = FMemory.Refused.find(dataPath); refused != FMemory.Refused.end()) {
      throw ERefusedBefore(refused->second);
    }
    // The source first: one that cannot be opened or read leaves the stored copy alone.
    if (!source.Error.empty()) throw std::runtime_error(source.Error);
    TPending pending{source.Path, dataPath, docNumber, source.Stamp, source.Stamped};
    container::TWriteSession& session = SessionFor(dataPath, row.BaseNumber);
    try {
      if (source.InMemory) {
        session.Store(docNumber, source.Bytes.data(), source.Bytes.size(), source.Path);
      } else {
        session.Store(docNumber, source.File, source.Path);
      }
    } catch (...) {
      // A failed store leaves the number's slot empty: an earlier source of the same
      // number whose delete still waits has lost its stored copy and must stay loose.
      for (auto* list : {&FPending, &FStagedPending}) {
        std::erase_if(*list, [&](const TPending& p) { return p.DataPath == dataPath && p.DocNumber == docNumber; });
      }
      if (session.Broken()) Reopen(dataPath);
      throw;
    }
    FDirs.insert(dir);
    FPending.push_back(std::move(pending));
    if (FTrace) FTrace(TTraceEvent::Stored, source.Path, dataPath);
  }

  std::size_t Size() const noexcept { return FPending.size(); }

  // Hands the stored documents to a sync on another thread (after the one before it has
  // ended) and returns that earlier one's failures. One sync a batch: the batch is
  // staged (its chains, growth and bitmap written), the sync on the other thread makes it
  // durable together with the entries of the batch before, which are switched now that
  // the previous sync covered their chains; the sources of that earlier batch go after
  // the sync.
  std::vector<std::string> Hand() {
    auto failures = Join();
    ForEachSession(failures, [](container::TWriteSession& s) { s.PublishStaged(); });
    ForEachSession(failures, [](container::TWriteSession& s) { s.Stage(); });
    TWork work = TakeWork();
    FStagedPending = std::move(FPending);
    FPending.clear();
    // The sessions are let go now and then, so that another writer waiting for a data
    // file gets its turn between batches.
    if (std::chrono::steady_clock::now() - FHeldSince > kHoldLimit) {
      ForEachSession(failures, [](container::TWriteSession& s) { s.PublishStaged(); });
      std::move(FStagedPending.begin(), FStagedPending.end(), std::back_inserter(work.Pending));
      FStagedPending.clear();
      auto more = RunWork(work, FTrace);
      NoteDurable(work.Synced);
      NoteUndeleted(work.Undeleted);
      failures.insert(failures.end(), more.begin(), more.end());
      Release(failures);
      return failures;
    }
    FFlusher = std::thread([this, work = std::move(work)]() mutable {
      FFlushFailures = RunWork(work, FTrace);
      FFlushSynced = std::move(work.Synced);
      FFlushUndeleted = std::move(work.Undeleted);
    });
    return failures;
  }

  // Syncs and deletes what is stored, waits for every sync under way, and lets the data
  // files go. Returns the failures.
  std::vector<std::string> Finish() {
    auto failures = Join();
    // Every batch published: the one staged before, then this one (after a sync of its own).
    ForEachSession(failures, [](container::TWriteSession& s) { s.Publish(); });
    std::move(FPending.begin(), FPending.end(), std::back_inserter(FStagedPending));
    FPending.clear();
    TWork work = TakeWork();
    auto more = RunWork(work, FTrace);
    NoteDurable(work.Synced);
    NoteUndeleted(work.Undeleted);
    failures.insert(failures.end(), more.begin(), more.end());
    Release(failures);
    return failures;
  }

  // After Finish: the sources stored whose deletion the system refused, and one line
  // for each folder and reason that says so.
  std::size_t NotDeleted() const noexcept { return FNotDeleted; }
  std::vector<std::string> NotDeletedLines() const {
    std::vector<std::string> lines;
    for (const auto& [key, group] : FUndeletedGroups) {
      const auto& [dir, err] = key;
      lines.push_back(WithReason(Shown(dir) + ": " + std::to_string(group.Count) + " stored " +
                                     (group.Count == 1 ? "document stays" : "documents stay") +
                                     " loose, their sources cannot be deleted (the first: " + group.First +
                                     "); the next run stores them again",
                                 err));
    }
    return lines;
  }

private:
  // Lets the data files go, each with the blocks of the copies it replaced freed on disk
  // (their switches are durable by now), so that a run leaves every data file check-clean.
  void Release(std::vector<std::string>& failures) {
    for (auto& [path, session] : FSessions) {
      if (session->Broken()) continue;
      try {
        session->Checkpoint();
      } catch (const std::exception& e) {
        failures.push_back(std::string(e.what()) + " !");
      }
    }
    FSessions.clear();
  }

  using TSessionPtr = std::shared_ptr<container::TWriteSession>;
  // How long the sessions stay held across batches before they are let go.
  static constexpr std::chrono::seconds kHoldLimit{2};

  struct TPending {
    std::string SourcePath;
    std::string DataPath;
    std::uint32_t DocNumber;
    platform::TFileStamp Stamp;
    bool Stamped;
  };
  struct TWork {
    std::vector<TPending> Pending;
    std::set<std::string> Dirs;  // folders to sync
    std::vector<std::pair<std::string, TSessionPtr>> Files;
    std::set<std::string> Synced;  // out: the folders synced
    std::vector<std::pair<std::string, int>> Undeleted;  // out: sources whose delete was refused, and why
  };

  std::vector<std::string> Join() {
    if (!FFlusher.joinable()) return {};
    FFlusher.join();
    NoteDurable(FFlushSynced);
    NoteUndeleted(FFlushUndeleted);
    FFlushUndeleted.clear();
    return std::move(FFlushFailures);
  }

  void NoteUndeleted(const std::vector<std::pair<std::string, int>>& undeleted) {
    for (const auto& [path, err] : undeleted) {
      const std::string dir = DirectoryPart(path);
      auto& group = FUndeletedGroups[{dir, err}];
      if (group.Count++ == 0) group.First = path.substr(dir.size());
      ++FNotDeleted;
    }
  }

  // Folders whose entries are on disk: a later batch needs no sync of them until a data
  // file is made there again.
  void NoteDurable(const std::set<std::string>& synced) {
    for (const auto& dir : synced) {
      if (!FCreatedSince.count(dir)) FDurableDirs.insert(dir);
    }
    FCreatedSince.clear();
  }

  // The sync on the other thread, and the sources whose entries it makes durable (those
  // published before it).
  TWork TakeWork() {
    TWork work;
    work.Pending = std::move(FStagedPending);
    FStagedPending.clear();
    for (const auto& dir : FDirs) {
      if (!FDurableDirs.count(dir)) work.Dirs.insert(dir);
    }
    for (auto& [path, session] : FSessions) work.Files.emplace_back(path, session);
    FDirs.clear();
    return work;
  }

  // Syncs every data file stored into and every folder they lie in, then deletes the
  // sources whose stored copies are now on disk. A source that changed since it was
  // read, or whose data file or folder could not be synced, stays. The work's sessions
  // hold the data files until it returns. Returns the failures.
  static std::vector<std::string> RunWork(TWork& work, const TTraceHook& trace) {
    std::vector<std::string> failures;
    if (work.Pending.empty() && work.Files.empty()) return failures;
    // The data files are synced side by side: the file system then commits them
    // together instead of one journal commit after another.
    auto& files = work.Files;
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
        if (trace) trace(TTraceEvent::SyncedFile, files[i].first, {});
      } else {
        unsynced.insert(files[i].first);
        failures.push_back(fileFailures[i]);
      }
    }
    // Every folder stored into, not only those where a data file was made in this run:
    // one made by a run that died before its folder's sync is covered too.
    std::set<std::string> unsyncedDirs;
    for (const auto& dir : work.Dirs) {
      if (platform::SyncDirectory(dir) == platform::kErrNone) {
        work.Synced.insert(dir);
        if (trace) trace(TTraceEvent::SyncedDir, dir, {});
      } else {
        unsyncedDirs.insert(dir);
        failures.push_back((dir.empty() ? std::string(".") : dir) + ": cannot be synced !");
      }
    }
    // A data file whose session was replaced after a failed write is synced through the
    // old session, which this work still holds.
    for (const auto& p : work.Pending) {
      if (unsynced.count(p.DataPath) || unsyncedDirs.count(DirectoryPart(p.DataPath))) continue;
      platform::TFileStamp now;
      if (!p.Stamped || !platform::GetFileStamp(p.SourcePath, now) || !(now == p.Stamp)) continue;
      // A refused delete leaves the source, stored again by every run until it goes: the
      // run says so. One gone meanwhile (another run took it) is no refusal.
      const int err = platform::DeleteFile(p.SourcePath);
      if (err != platform::kErrNone && err != platform::kErrFileNotFound && err != platform::kErrPathNotFound) {
        work.Undeleted.emplace_back(p.SourcePath, err);
      }
      if (trace) trace(TTraceEvent::Deleted, p.SourcePath, {});
    }
    return failures;
  }

  container::TWriteSession& SessionFor(const std::string& dataPath, std::uint32_t baseNumber) {
    auto found = FSessions.find(dataPath);
    if (found != FSessions.end()) return *found->second;
    // The first time a run meets a data file it checks the whole file and mends what a
    // crash may have left (leaked blocks, a growth cut short); a file that cannot be
    // trusted is refused for the rest of the run.
    container::TSessionOptions options;
    options.FullCheck = !FMemory.Checked.count(dataPath);
    options.Heal = true;
    TSessionPtr session;
    try {
      session = std::make_shared<container::TWriteSession>(dataPath, baseNumber, options);
    } catch (const container::EKarbexError& e) {
      // Whatever keeps the file from being opened, checked or made (damage, a foreign
      // file, a read error, a name that cannot be created) holds for the rest of the run:
      // its other documents wait without a try each, and the reason is told once.
      FMemory.Refused[dataPath] = e.what();
      throw;
    }
    // The range table gives each data file its base; a header that says otherwise (a
    // damaged or foreign file) would file every document under another number.
    if (session->Header().BaseNumber != baseNumber) {
      const std::string message = container::DamagedFileMessage(
          dataPath, "header: base number " + std::to_string(session->Header().BaseNumber) + "; this data file holds " +
                        "the numbers from " + std::to_string(baseNumber));
      FMemory.Refused[dataPath] = message;
      throw container::EKarbexError(message);
    }
    FMemory.Checked.insert(dataPath);
    if (session->Created()) {
      // Its entry in the folder must reach the disk before any of its sources goes.
      FDurableDirs.erase(DirectoryPart(dataPath));
      FCreatedSince.insert(DirectoryPart(dataPath));
    }
    if (FReporter) {
      for (const auto& healed : session->Healed()) FReporter->Log(dataPath + ": " + healed);
    }
    if (FSessions.empty()) FHeldSince = std::chrono::steady_clock::now();
    session->DeferPublish(true);
    return *FSessions.emplace(dataPath, std::move(session)).first->second;
  }

  // The batch's stores become visible in their data files (each session defers them);
  // the sync on the other thread then covers them. A data file whose publish fails keeps
  // its sources loose.
  // A step of every session's publication; a data file whose step fails keeps its
  // sources loose.
  template <typename Step>
  void ForEachSession(std::vector<std::string>& failures, Step step) {
    std::vector<std::string> broken;
    for (auto& [path, session] : FSessions) {
      try {
        step(*session);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
        broken.push_back(path);
      }
    }
    for (const auto& path : broken) Reopen(path);
  }

  // A session whose write failed takes no more changes: the next store opens the file
  // afresh and checks it whole. The documents it stored in this batch stay loose until a
  // later run; those of a batch already handed over were written before the failure and
  // go with their sync.
  void Reopen(const std::string& dataPath) {
    std::erase_if(FPending, [&](const TPending& p) { return p.DataPath == dataPath; });
    std::erase_if(FStagedPending, [&](const TPending& p) { return p.DataPath == dataPath; });
    FSessions.erase(dataPath);
    FMemory.Checked.erase(dataPath);
  }

  const TTraceHook& FTrace;
  TRunMemory& FMemory;
  TRunReporter* FReporter;
  std::vector<TPending> FPending;        // stored since the last hand-over
  std::vector<TPending> FStagedPending;  // staged at the last hand-over; entries not yet switched
  std::set<std::string> FDirs;  // folders stored into
  std::map<std::string, TSessionPtr> FSessions;
  std::chrono::steady_clock::time_point FHeldSince;
  std::thread FFlusher;
  std::vector<std::string> FFlushFailures;  // of the work on FFlusher, read after its join
  std::set<std::string> FFlushSynced;       // the same
  std::vector<std::pair<std::string, int>> FFlushUndeleted;  // the same
  struct TUndeletedGroup {
    std::size_t Count = 0;
    std::string First;  // name of the first source refused
  };
  std::map<std::pair<std::string, int>, TUndeletedGroup> FUndeletedGroups;  // by folder and error
  std::size_t FNotDeleted = 0;
  std::set<std::string> FDurableDirs;       // folders synced since their last data file was made
  std::set<std::string> FCreatedSince;      // folders where a data file was made since the last hand-over
};

// The hook called from one thread at a time: the syncs and deletes of a batch report
// from their own thread while the next batch is stored.
TTraceHook Serialised(TTraceHook hook) {
  if (!hook) return hook;
  auto mutex = std::make_shared<std::mutex>();
  return [hook = std::move(hook), mutex](TTraceEvent event, const std::string& path, const std::string& other) {
    std::lock_guard lock(*mutex);
    hook(event, path, other);
  };
}

// Every match of a folder's pattern, in the order the search yields them. error: why
// the folder could not be read to its end (kErrNone when it was, or when it is not there).
std::vector<std::string> ListMatches(const std::string& pattern, int& error) {
  std::vector<std::string> names;
  platform::TDirSearch search;
  std::string name;
  if (search.First(pattern, name)) {
    do names.push_back(name);
    while (search.Next(name));
  }
  error = search.LastError();
  if (error == platform::kErrPathNotFound || error == platform::kErrFileNotFound) error = platform::kErrNone;
  return names;
}

std::string UnreadableFolderMessage(const std::string& dir, int err) {
  return WithReason(Shown(dir) + ": the folder cannot be read, its documents wait", err);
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
    trace = Serialised(Trace);
    syncBatch = std::max<std::size_t>(SyncBatch, 1);
  }
  // After a stop nothing more is done, and the reporter (perhaps being torn down) is
  // not touched.
  if (StopRequested.load()) return kRunSucceeded;
  TRunMemory memory;

  for (const std::string& root : SplitRootList(RootList)) {
    for (const TFolder& folder : kFolders) {
      if (StopRequested.load()) break;
      const std::string dir = platform::DisplayPath(root + folder.Folder);  // as every line shows it
      const std::string pattern = dir + folder.Pattern;
      // A folder that is not there, or holds no match, is passed without a word; one
      // that cannot be read is told, since its documents would wait unseen.
      {
        platform::TDirSearch probe;
        std::string first;
        if (!probe.First(pattern, first)) {
          const int err = probe.LastError();
          if (err != platform::kErrNone && err != platform::kErrPathNotFound && err != platform::kErrFileNotFound) {
            ++stats.Failed;
            reporter.Log(UnreadableFolderMessage(dir, err));
          }
          continue;
        }
      }
      platform::TFolderLock folderLock;
      if (!LockFolder(folderLock, dir, StopRequested, &reporter, trace)) {
        if (!StopRequested.load()) ++stats.Failed;
        continue;
      }
      // Listed under the lock: what another run stored meanwhile is gone. A listing that
      // breaks off is told; the matches it gave are still handled.
      int listError = platform::kErrNone;
      const std::vector<std::string> names = ListMatches(pattern, listError);
      if (listError != platform::kErrNone) {
        ++stats.Failed;
        reporter.Log(UnreadableFolderMessage(dir, listError));
      }
      if (names.empty()) continue;
      reporter.Log(folder.StartMessage);
      reporter.FolderCounted(dir, names.size());
      stats.Found += names.size();

      // Two files of one number (10000007.htm and 10000007.HTM, or 10000007.old.htm):
      // the one the search yields last is stored, the others stay loose. Storing both
      // would delete the earlier one's source while the data file holds the later one.
      std::map<std::string, std::size_t> lastOf;
      for (std::size_t i = 0; i < names.size(); ++i) lastOf[NamePart(names[i])] = i;

      // What becomes of each match, decided up front so that the sources to store can
      // be read ahead on another thread.
      enum class TFate { BadName, Invalid, OutOfRange, Duplicate, Store };
      struct TPlan {
        TFate Fate = TFate::BadName;
        std::uint32_t DocNumber = 0;
        std::optional<container::TRangeRow> Row;
        std::string Error;
      };
      std::vector<TPlan> plans(names.size());
      std::vector<std::pair<std::size_t, std::string>> jobs;
      for (std::size_t i = 0; i < names.size(); ++i) {
        TPlan& plan = plans[i];
        const std::string part = NamePart(names[i]);
        if (part.size() != 8) continue;
        try {
          plan.DocNumber = ToDocNumber(part);
        } catch (const std::exception& e) {
          plan.Fate = TFate::Invalid;
          plan.Error = e.what();
          continue;
        }
        plan.Row = container::FindRange(plan.DocNumber);
        plan.Fate = !plan.Row ? TFate::OutOfRange : lastOf[part] != i ? TFate::Duplicate : TFate::Store;
        if (plan.Fate == TFate::Store) jobs.emplace_back(i, dir + names[i]);
      }

      TDeleteBatch batch(trace, memory, &reporter);
      TSourceAhead ahead(std::move(jobs));
      for (std::size_t i = 0; i < names.size() && !StopRequested.load(); ++i) {
        const std::string& name = names[i];
        const TPlan& plan = plans[i];
        try {
          if (i > 0) reporter.Step();
          switch (plan.Fate) {
            case TFate::BadName: ++stats.LeftBadName; break;
            case TFate::Invalid: throw std::runtime_error(plan.Error);
            case TFate::OutOfRange: ++stats.LeftOutOfRange; break;
            case TFate::Duplicate: {
              const std::string part = NamePart(name);
              ++stats.LeftDuplicate;
              reporter.Log(dir + name + ": " + dir + names[lastOf[part]] + " has the same document number " + part +
                           " and is stored instead; " + name + " stays");
              break;
            }
            case TFate::Store:
              batch.Store(plan.DocNumber, ahead.Take(i), *plan.Row);
              ++stats.Stored;
              break;
          }
        } catch (const ERefusedBefore&) {
          ++stats.Failed;
        } catch (...) {
          // A failure costs this match alone, the first one included.
          ++stats.Failed;
          reporter.Log(MessageOf(std::current_exception()));
        }
        if (batch.Size() >= syncBatch) {
          for (const auto& failure : batch.Hand()) {
            ++stats.Failed;
            reporter.Log(failure);
          }
        }
      }
      // Also after a stop: what is stored is published and synced and its sources go.
      for (const auto& failure : batch.Finish()) {
        ++stats.Failed;
        reporter.Log(failure);
      }
      stats.NotDeleted += batch.NotDeleted();
      for (const auto& line : batch.NotDeletedLines()) reporter.Log(line);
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
  TTurn turn;
  return FImpl->Run(reporter, stats);
}

void TImportRunner::RequestStop() noexcept { FImpl->StopRequested.store(true); }

void TImportRunner::ImportDocument(std::uint32_t DocNumber, const std::string& SourcePath) {
  // A store must never meet a run's store in the same data file: the program's turn,
  // then the folder's lock against other programs.
  TTurn turn;
  TTraceHook trace;
  {
    std::lock_guard lock(FImpl->HookMutex);
    trace = Serialised(FImpl->Trace);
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
  batch.Store(DocNumber, ReadSource(0, SourcePath), *row);
  auto failures = batch.Finish();
  if (!failures.empty()) throw std::runtime_error(failures.front());
  const auto undeleted = batch.NotDeletedLines();
  if (!undeleted.empty()) throw std::runtime_error(undeleted.front());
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
