/*
 * Removes the loose sources of stored documents once their data is synced, and words the refusals
 * for the run's report. DeleteSyncedSources appends each refused path with its error code;
 * TUndeletedTally groups such entries by folder and code, and Lines turns each group into one
 * sentence.
 */
#include "converter/core/source_delete.h"

#include "converter/core/import_common.h"
#include "platform/error.h"
#include "platform/file.h"

namespace converter {

void DeleteSyncedSources(const std::vector<TPending>& pending, const std::set<std::string>& unsyncedFiles,
                         const std::set<std::string>& unsyncedDirs, std::vector<TUndeleted>& undeleted,
                         const TTraceHook& trace) {
  for (const auto& p : pending) {
    // A source stays while its data file, or the directory holding that file, is unsynced: it may
    // be the only copy to survive a crash.
    if (unsyncedFiles.count(p.DataPath) || unsyncedDirs.count(DirectoryPart(p.DataPath))) continue;
    platform::TFileStamp now;
    // A source without a stamp, gone, or changed since it was stamped is kept, since its present
    // content may not be what was stored.
    if (!p.Stamped || !platform::GetFileStamp(p.SourcePath, now) || !(now == p.Stamp)) continue;
    // A refused delete leaves the source, stored again by every run until it goes: the
    // run says so. One gone meanwhile (another run took it) is no refusal.
    const int err = platform::DeleteFile(p.SourcePath);
    if (err != platform::kErrNone && err != platform::kErrFileNotFound && err != platform::kErrPathNotFound) {
      undeleted.emplace_back(p.SourcePath, err);
    }
    if (trace) trace(TTraceEvent::Deleted, p.SourcePath, {});
  }
}

void TUndeletedTally::Note(const std::vector<TUndeleted>& undeleted) {
  for (const auto& [path, err] : undeleted) {
    const std::string dir = DirectoryPart(path);
    auto& group = FGroups[{dir, err}];
    // Only the first path noted names the group. Three refusals in one folder with the same code
    // give Count 3 and one line; a different code there starts a second group.
    if (group.Count++ == 0) group.First = path.substr(dir.size());
    ++FCount;
  }
}

std::vector<std::string> TUndeletedTally::Lines() const {
  std::vector<std::string> lines;
  for (const auto& [key, group] : FGroups) {
    const auto& [dir, err] = key;
    lines.push_back(WithReason(Shown(dir) + ": " + std::to_string(group.Count) + " stored " +
                                   (group.Count == 1 ? "document stays" : "documents stay") +
                                   " loose, their sources cannot be deleted (the first: " + group.First +
                                   "); the next run stores them again",
                               err));
  }
  return lines;
}

}  // namespace converter
