#pragma once
// The last step of a stored document's way: its loose source is deleted once its stored
// copy is on disk, unless the source changed since it was read. Refused deletes are
// tallied per folder and reason for the run's log. Internal to the import run.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "converter/core/import_runner.h"
#include "platform/durable.h"

namespace converter {

// A stored document whose source waits for the sync of its data file.
struct TPending {
  std::string SourcePath;
  std::string DataPath;
  std::uint32_t DocNumber;
  platform::TFileStamp Stamp;
  bool Stamped;
};

// A source whose delete the system refused, and the error it gave.
using TUndeleted = std::pair<std::string, int>;

// Deletes the sources of pending whose data file and folder were synced (neither in
// unsyncedFiles nor unsyncedDirs) and whose stamp is still the one taken when they were
// read. Refused deletes go to undeleted.
void DeleteSyncedSources(const std::vector<TPending>& pending, const std::set<std::string>& unsyncedFiles,
                         const std::set<std::string>& unsyncedDirs, std::vector<TUndeleted>& undeleted,
                         const TTraceHook& trace);

// The sources a run stored but could not delete, grouped by folder and reason.
class TUndeletedTally {
public:
  void Note(const std::vector<TUndeleted>& undeleted);
  std::size_t Count() const noexcept { return FCount; }
  // One line for each folder and reason.
  std::vector<std::string> Lines() const;

private:
  struct TGroup {
    std::size_t Count = 0;
    std::string First;  // name of the first source refused
  };
  std::map<std::pair<std::string, int>, TGroup> FGroups;  // by folder and error
  std::size_t FCount = 0;
};

}  // namespace converter
