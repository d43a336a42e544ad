#pragma once
// What a run tells at its end, before its closing line: its counts, and the roots that
// hold neither folder (a slip in Corvix.Ini would otherwise pass for an empty site).
// `karbex import` prints the same counts in its summary line.

#include <string>
#include <vector>

#include "converter/core/import_runner.h"

namespace converter {

// "stored 12, not deleted 0, failed 1, left 3 (bad name 1, out of range 1, same number
// as another 1)". Not deleted: of those stored, the sources that stay loose.
std::string RunCountsText(const TRunStats& stats);

// The run's line: "Import run: " and the counts.
std::string RunCountsLine(const TRunStats& stats);

// The configured roots that hold neither an OTHER/ nor an ltd/ folder, each with why
// (a root joined as text without its final '/' is the usual slip), in list order.
std::vector<std::string> MissingRoots(const std::string& rootList);

// The line of a run over an empty root list.
std::string NoRootsLine();

}  // namespace converter
