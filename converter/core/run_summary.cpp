#include "converter/core/run_summary.h"

#include "platform/dir_search.h"
#include "platform/display_path.h"
#include "platform/error.h"
#include "platform/file.h"

namespace converter {

std::string RunCountsText(const TRunStats& stats) {
  const std::size_t left = stats.LeftBadName + stats.LeftOutOfRange + stats.LeftDuplicate;
  return "stored " + std::to_string(stats.Stored) + ", not deleted " + std::to_string(stats.NotDeleted) + ", failed " +
         std::to_string(stats.Failed) + ", left " + std::to_string(left) + " (bad name " +
         std::to_string(stats.LeftBadName) + ", out of range " + std::to_string(stats.LeftOutOfRange) +
         ", same number as another " + std::to_string(stats.LeftDuplicate) + ")";
}

std::string RunCountsLine(const TRunStats& stats) { return "Import run: " + RunCountsText(stats); }

namespace {

// Why folder cannot be looked into: kErrNone when it is there (or nothing says
// otherwise), kErrPathNotFound when it is not, else the system's number.
int FolderProblem(const std::string& folder) {
  if (platform::DirectoryExists(folder)) return platform::kErrNone;
  platform::TDirSearch search;
  std::string name;
  if (search.First(folder + "*", name)) return platform::kErrNone;
  const int err = search.LastError();
  return err == platform::kErrFileNotFound ? platform::kErrPathNotFound : err;
}

}  // namespace

std::vector<std::string> MissingRoots(const std::string& rootList) {
  std::vector<std::string> missing;
  for (const std::string& root : SplitRootList(rootList)) {
    const int other = FolderProblem(root + "OTHER/");
    const int ltd = FolderProblem(root + "ltd/");
    if (other == platform::kErrNone || ltd == platform::kErrNone) continue;
    std::string why = "root '" + root + "' has neither " + platform::DisplayPath(root + "OTHER/") + " nor " +
                      platform::DisplayPath(root + "ltd/");
    // Not there is what the line says; any other failure (a name too long, no access) is
    // the system's to name.
    if (const int err = other != platform::kErrPathNotFound ? other : ltd; err != platform::kErrPathNotFound)
      why = platform::ErrorText(why, err);
    if (!root.empty() && root.back() != '/' &&
        (platform::DirectoryExists(root + "/OTHER/") || platform::DirectoryExists(root + "/ltd/"))) {
      why += " (roots are joined as text: end it with '/')";
    }
    missing.push_back(why);
  }
  return missing;
}

std::string NoRootsLine() { return "No roots configured ([VIRTUAL_PATH_1] Paths): nothing to import"; }

}  // namespace converter
