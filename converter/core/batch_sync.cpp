#include "converter/core/batch_sync.h"

#include <exception>
#include <thread>

#include "converter/core/import_common.h"
#include "platform/durable.h"
#include "platform/error.h"

namespace converter {
namespace {

// The data files are synced side by side: the file system then commits them together
// instead of one journal commit after another. Returns the files that failed.
std::set<std::string> SyncFiles(const std::vector<std::pair<std::string, TSessionPtr>>& files,
                                std::vector<std::string>& failures, const TTraceHook& trace) {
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
  return unsynced;
}

// Every folder stored into, not only those where a data file was made in this run: one
// made by a run that died before its folder's sync is covered too. Returns the folders
// that failed.
std::set<std::string> SyncFolders(TSyncWork& work, std::vector<std::string>& failures, const TTraceHook& trace) {
  std::set<std::string> unsyncedDirs;
  for (const auto& dir : work.Dirs) {
    if (platform::SyncDirectory(dir) == platform::kErrNone) {
      work.Synced.insert(dir);
      if (trace) trace(TTraceEvent::SyncedDir, dir, {});
    } else {
      unsyncedDirs.insert(dir);
      failures.push_back(Shown(dir) + ": cannot be synced !");
    }
  }
  return unsyncedDirs;
}

}  // namespace

std::vector<std::string> RunSyncWork(TSyncWork& work, const TTraceHook& trace) {
  std::vector<std::string> failures;
  if (work.Pending.empty() && work.Files.empty()) return failures;
  const std::set<std::string> unsynced = SyncFiles(work.Files, failures, trace);
  const std::set<std::string> unsyncedDirs = SyncFolders(work, failures, trace);
  // A data file whose session was replaced after a failed write is synced through the
  // old session, which this work still holds.
  DeleteSyncedSources(work.Pending, unsynced, unsyncedDirs, work.Undeleted, trace);
  return failures;
}

}  // namespace converter
