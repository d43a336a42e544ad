#include "tools/import_console.h"

#include <cstdio>
#include <iostream>

#include "converter/core/log_line.h"
#include "platform/dir_search.h"
#include "platform/display_path.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"

namespace tools {

TConsoleView::TConsoleView(bool showProgress)
    : FShowProgress(showProgress), FStart(std::chrono::steady_clock::now()) {}

void TConsoleView::Log(const std::string& text, std::time_t when) {
  std::lock_guard lock(FMutex);
  Clear();
  std::cout << converter::DisplayLogLine(text, platform::LocalTime(when)) << "\n" << std::flush;
  Draw();
}

void TConsoleView::FolderCounted(const std::string& folder, std::size_t matches) {
  std::lock_guard lock(FMutex);
  FFolder = folder;
  FFolderTotal = matches;
  FFolderDone = 1;  // the first match is under way (it gets no step)
  ++FDone;
  FLastDraw = {};
  Draw();
}

void TConsoleView::Progress(converter::TProgress value, std::size_t steps) {
  std::lock_guard lock(FMutex);
  FFolderDone += steps;
  FDone += steps;
  if (value.Count() == 0) {
    // The run's end: the line goes.
    Clear();
    FFolderTotal = 0;
    return;
  }
  // A few redraws a second are enough to read; a terminal is slow to scroll.
  const auto now = std::chrono::steady_clock::now();
  if (now - FLastDraw >= std::chrono::milliseconds(100) || FFolderDone == FFolderTotal) Draw();
}

void TConsoleView::Draw() {
  if (!FShowProgress || FFolderTotal == 0) return;
  const auto now = std::chrono::steady_clock::now();
  FLastDraw = now;
  const double seconds = std::chrono::duration<double>(now - FStart).count();
  const auto elapsed = static_cast<long>(seconds);
  char text[256];
  std::snprintf(text, sizeof text, "%s: %zu of %zu documents | %zu in all, %.0f/s | %ld:%02ld",
                FFolder.c_str(), FFolderDone, FFolderTotal, FDone, seconds > 0 ? FDone / seconds : 0.0,
                elapsed / 60, elapsed % 60);
  // Carriage return and erase to the line's end: no leftovers of a longer line.
  std::cerr << "\r\033[K" << text << std::flush;
  FShown = true;
}

void TConsoleView::Clear() {
  if (!FShown) return;
  std::cerr << "\r\033[K" << std::flush;
  FShown = false;
}

std::string SummaryLine(const converter::TRunStats& stats, double seconds) {
  const std::size_t left = stats.LeftBadName + stats.LeftOutOfRange + stats.LeftDuplicate;
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  return "stored " + std::to_string(stats.Stored) + ", not deleted " + std::to_string(stats.NotDeleted) +
         ", failed " + std::to_string(stats.Failed) + ", left " +
         std::to_string(left) + " (bad name " + std::to_string(stats.LeftBadName) + ", out of range " +
         std::to_string(stats.LeftOutOfRange) + ", same number as another " + std::to_string(stats.LeftDuplicate) +
         ") in " + time;
}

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
  for (const std::string& root : converter::SplitRootList(rootList)) {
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

}  // namespace tools
