// The import run: walks the roots' folders, each under its lock, and hands each folder's
// matches to their parts: the plan (import_plan.h), the read-ahead (source_ahead.h), the
// batch of stores (store_batch.h) whose sync and deletes (batch_sync.h, source_delete.h)
// make a run that dies anywhere leave every document loose or stored whole. One run at a
// time program-wide: the program's queue of turns (turn_queue.h).
#include "converter/core/import_runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "container/format.h"
#include "container/range_table.h"
#include "converter/core/document_name.h"
#include "converter/core/import_common.h"
#include "converter/core/import_plan.h"
#include "converter/core/run_summary.h"
#include "converter/core/source_ahead.h"
#include "converter/core/store_batch.h"
#include "converter/core/turn_queue.h"
#include "platform/dir_search.h"
#include "platform/display_path.h"
#include "platform/error.h"
#include "platform/folder_lock.h"

namespace converter {
namespace {

std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const container::EKarbexError& e) {
    // The container's text stays as it is; the system's reason, when it has one and the
    // text does not say it yet, follows it.
    const std::string message = e.what();
    if (e.Reason().empty() || message.find(e.Reason()) != std::string::npos) return message;
    return message + ": " + e.Reason();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure !";
  }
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
        reporter->Log(Shown(dir) + ": cannot be locked against other import runs (error " + std::to_string(err) +
                      ") !");
      }
      return false;
    }
    if (!told && reporter) {
      reporter->Log(Shown(dir) + ": another import run is working in this folder; waiting for it to finish");
    }
    told = true;
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (trace) trace(TTraceEvent::Locked, dir, {});
  return true;
}

// Tells the failures a batch's hand-over or end returned, each counted.
void TellFailures(const std::vector<std::string>& failures, TRunReporter& reporter, TRunStats& stats) {
  for (const auto& failure : failures) {
    ++stats.Failed;
    reporter.Log(failure);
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

struct TImportRunner::TImpl {
  std::string RootList;

  std::atomic<bool> StopRequested{false};
  std::mutex HookMutex;  // guards the two settings below against a run reading them
  TTraceHook Trace;
  std::size_t SyncBatch = kSyncBatch;

  // One run's settings and what it keeps across its folders.
  struct TRun {
    TRunReporter& Reporter;
    TRunStats& Stats;
    TTraceHook Trace;
    std::size_t SyncBatch;
    TRunMemory Memory;
  };

  std::string Run(TRunReporter& reporter, TRunStats& stats);
  void RunFolder(TRun& run, const std::string& dir, const TImportFolder& folder);
  void StoreMatches(TRun& run, const std::string& dir, const std::vector<std::string>& names);
  void HandleMatch(TRun& run, const std::string& dir, const std::vector<std::string>& names, std::size_t i,
                   const TMatchPlan& plan, TStoreBatch& batch, TSourceAhead& ahead);
};

std::string TImportRunner::TImpl::Run(TRunReporter& reporter, TRunStats& stats) {
  TRun run{reporter, stats, {}, 0, {}};
  {
    std::lock_guard lock(HookMutex);
    run.Trace = Serialised(Trace);
    run.SyncBatch = std::max<std::size_t>(SyncBatch, 1);
  }
  // After a stop nothing more is done, and the reporter (perhaps being torn down) is
  // not touched.
  if (StopRequested.load()) return kRunSucceeded;
  for (const std::string& root : SplitRootList(RootList)) {
    for (const TImportFolder& folder : ImportFolders()) {
      if (StopRequested.load()) break;
      RunFolder(run, platform::DisplayPath(root + folder.Folder), folder);  // as every line shows it
    }
    if (StopRequested.load()) break;
  }
  // A run stopped for shutdown has not finished: no closing lines. A finished one tells
  // what it did and what it could not find before its closing line, so that a slip in
  // Corvix.Ini does not pass for an empty site.
  if (!StopRequested.load()) {
    if (SplitRootList(RootList).empty()) reporter.Log(NoRootsLine());
    for (const std::string& line : MissingRoots(RootList)) reporter.Log(line);
    reporter.Log(RunCountsLine(stats));
    reporter.Log(kRunSucceeded);
  }
  reporter.ResetProgress();
  return kRunSucceeded;
}

void TImportRunner::TImpl::RunFolder(TRun& run, const std::string& dir, const TImportFolder& folder) {
  const std::string pattern = dir + folder.Pattern;
  // A folder that is not there, or holds no match, is passed without a word; one that
  // cannot be read is told, since its documents would wait unseen.
  {
    platform::TDirSearch probe;
    std::string first;
    const platform::TSearchStart start = probe.First(pattern, first);
    if (start.Outcome == platform::TSearchStart::Unreadable) {
      ++run.Stats.Failed;
      run.Reporter.Log(UnreadableFolderMessage(dir, start.Error));
    }
    if (!start) return;
  }
  platform::TFolderLock folderLock;
  if (!LockFolder(folderLock, dir, StopRequested, &run.Reporter, run.Trace)) {
    if (!StopRequested.load()) ++run.Stats.Failed;
    return;
  }
  // Listed under the lock: what another run stored meanwhile is gone. A listing that
  // breaks off is told; the matches it gave are still handled.
  int listError = platform::kErrNone;
  const std::vector<std::string> names = ListMatches(pattern, listError);
  if (listError != platform::kErrNone) {
    ++run.Stats.Failed;
    run.Reporter.Log(UnreadableFolderMessage(dir, listError));
  }
  if (names.empty()) return;
  run.Reporter.Log(folder.StartMessage);
  run.Reporter.FolderCounted(dir, names.size());
  run.Stats.Found += names.size();
  StoreMatches(run, dir, names);
}

void TImportRunner::TImpl::StoreMatches(TRun& run, const std::string& dir, const std::vector<std::string>& names) {
  TFolderPlan plan = PlanFolder(dir, names);
  TStoreBatch batch(run.Trace, run.Memory, &run.Reporter);
  TSourceAhead ahead(std::move(plan.Reads));
  for (std::size_t i = 0; i < names.size() && !StopRequested.load(); ++i) {
    HandleMatch(run, dir, names, i, plan.Matches[i], batch, ahead);
    if (batch.Size() >= run.SyncBatch) TellFailures(batch.Hand(), run.Reporter, run.Stats);
  }
  // Also after a stop: what is stored is published and synced and its sources go.
  TellFailures(batch.Finish(), run.Reporter, run.Stats);
  run.Stats.NotDeleted += batch.NotDeleted();
  for (const auto& line : batch.NotDeletedLines()) run.Reporter.Log(line);
}

void TImportRunner::TImpl::HandleMatch(TRun& run, const std::string& dir, const std::vector<std::string>& names,
                                       std::size_t i, const TMatchPlan& plan, TStoreBatch& batch, TSourceAhead& ahead) {
  const std::string& name = names[i];
  try {
    if (i > 0) run.Reporter.Step();
    switch (plan.Fate) {
      case TFate::BadName:
        ++run.Stats.LeftBadName;
        break;
      case TFate::Invalid:
        throw std::runtime_error(plan.Error);
      case TFate::OutOfRange:
        ++run.Stats.LeftOutOfRange;
        break;
      case TFate::Duplicate: {
        const std::string part = NamePart(name);
        ++run.Stats.LeftDuplicate;
        run.Reporter.Log(dir + name + ": " + dir + names[plan.StoredInstead] + " has the same document number " + part +
                         " and is stored instead; " + name + " stays");
        break;
      }
      case TFate::Store:
        batch.Store(plan.DocNumber, ahead.Take(i), *plan.Row);
        ++run.Stats.Stored;
        break;
    }
  } catch (const ERefusedBefore&) {
    ++run.Stats.Failed;
  } catch (...) {
    // A failure costs this match alone, the first one included.
    ++run.Stats.Failed;
    run.Reporter.Log(MessageOf(std::current_exception()));
  }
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

std::string TImportRunner::RunImportInTurn(TRunReporter& reporter, TRunStats& stats) {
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
  TStoreBatch batch(trace, memory, nullptr);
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
