#pragma once
// Planning a folder's import: its matches as the search yields them, and what becomes of
// each (stored, left for its name or number, or left for another file of its number),
// decided up front so that the sources to store can be read ahead. Internal to the
// import run.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/range_table.h"

namespace converter {

// A folder of a root as the run walks it, with the line that starts its documents.
struct TImportFolder {
  const char* Folder;
  const char* Pattern;
  const char* StartMessage;
};
// OTHER/ then ltd/.
const std::vector<TImportFolder>& ImportFolders();

// Every match of a folder's pattern, in the order the search yields them. error: why the
// folder could not be read to its end (kErrNone when it was, or when it is not there).
std::vector<std::string> ListMatches(const std::string& pattern, int& error);

// "<folder>: the folder cannot be read, its documents wait: <reason>".
std::string UnreadableFolderMessage(const std::string& dir, int err);

enum class TFate { BadName, Invalid, OutOfRange, Duplicate, Store };

struct TMatchPlan {
  TFate Fate = TFate::BadName;
  std::uint32_t DocNumber = 0;
  std::optional<container::TRangeRow> Row;
  std::string Error;              // Invalid: why the name gives no number
  std::size_t StoredInstead = 0;  // Duplicate: the match of the same number that is stored
};

struct TFolderPlan {
  std::vector<TMatchPlan> Matches;                         // one per name, in the names' order
  std::vector<std::pair<std::size_t, std::string>> Reads;  // (match, path) of each source to store, in order
};

// What becomes of each of a folder's names. Of two files of one number (10000007.htm
// and 10000007.HTM, or 10000007.old.htm) the one the search yields last is stored and
// the others stay loose: storing both would delete the earlier one's source while the
// data file holds the later one.
TFolderPlan PlanFolder(const std::string& dir, const std::vector<std::string>& names);

}  // namespace converter
