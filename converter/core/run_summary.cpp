#include "converter/core/run_summary.h"

#include "platform/file.h"

namespace converter {

std::string RunCountsText(const TRunStats& stats) {
  const std::size_t left = stats.LeftBadName + stats.LeftOutOfRange + stats.LeftDuplicate;
  return "stored " + std::to_string(stats.Stored) + ", not deleted " + std::to_string(stats.NotDeleted) +
         ", failed " + std::to_string(stats.Failed) + ", left " + std::to_string(left) + " (bad name " +
         std::to_string(stats.LeftBadName) + ", out of range " + std::to_string(stats.LeftOutOfRange) +
         ", same number as another " + std::to_string(stats.LeftDuplicate) + ")";
}

std::string RunCountsLine(const TRunStats& stats) { return "Import run: " + RunCountsText(stats); }

std::vector<std::string> MissingRoots(const std::string& rootList) {
  std::vector<std::string> missing;
  for (const std::string& root : SplitRootList(rootList)) {
    if (platform::DirectoryExists(root + "OTHER/") || platform::DirectoryExists(root + "ltd/")) continue;
    std::string why = "root '" + root + "' has neither " + root + "OTHER/ nor " + root + "ltd/";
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
