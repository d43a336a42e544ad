#pragma once
// The sync of a batch: every data file stored into and every folder they lie in reach
// the disk, then the sources whose stored copies are now durable are deleted. Runs on a
// thread of its own while the next batch is stored. Internal to the import run.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/write_session.h"
#include "converter/core/source_delete.h"

namespace converter {

using TSessionPtr = std::shared_ptr<container::TWriteSession>;

struct TSyncWork {
  std::vector<TPending> Pending;
  std::set<std::string> Dirs;  // folders to sync
  std::vector<std::pair<std::string, TSessionPtr>> Files;
  std::set<std::string> Synced;       // out: the folders synced
  std::vector<TUndeleted> Undeleted;  // out: sources whose delete was refused, and why
};

// Syncs every data file of work and every folder of it, then deletes the sources whose
// stored copies are now on disk. A source that changed since it was read, or whose data
// file or folder could not be synced, stays. The work's sessions hold the data files
// until it returns. Returns the failures.
std::vector<std::string> RunSyncWork(TSyncWork& work, const TTraceHook& trace);

}  // namespace converter
