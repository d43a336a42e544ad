/*
 * Shows a run as log lines on stdout and one progress line on stderr. Each public callback takes
 * FMutex and then calls Draw or Clear, which do not lock and so need it held already. FShown tells
 * whether a progress line is standing; a log line first clears it, prints, and draws it anew, so
 * the two never mix.
 */
#include "tools/import_console.h"

#include <cstdio>
#include <iostream>

#include "converter/core/log_line.h"
#include "converter/core/run_summary.h"
#include "platform/process.h"

namespace tools {

// Rate and elapsed time count from construction, not from the first document.
TConsoleView::TConsoleView(bool showProgress) : FShowProgress(showProgress), FStart(std::chrono::steady_clock::now()) {}

void TConsoleView::Log(const std::string& text, std::time_t when) {
  std::lock_guard lock(FMutex);
  Clear();
  std::cout << converter::DisplayLogLine(text, platform::LocalTime(when)) << "\n" << std::flush;
  Draw();
}

void TConsoleView::FolderCounted(const std::string& folder, std::size_t matches) {
  std::lock_guard lock(FMutex);
  FTally.FolderCounted(folder, matches);
  FLastDraw = {};
  Draw();
}

void TConsoleView::Progress(converter::TProgress value, std::size_t steps) {
  std::lock_guard lock(FMutex);
  if (value.Count() == 0) {
    // The run's end: the line goes.
    Clear();
    FTally.Clear();
    return;
  }
  FTally.Steps(steps);
  // A few redraws a second are enough to read; a terminal is slow to scroll.
  const auto now = std::chrono::steady_clock::now();
  // The second test lets a folder's final count appear even within the 100 ms.
  if (now - FLastDraw >= std::chrono::milliseconds(100) || FTally.FolderDone() == FTally.FolderTotal()) Draw();
}

void TConsoleView::Draw() {
  if (!FShowProgress || !FTally.Active()) return;
  const auto now = std::chrono::steady_clock::now();
  FLastDraw = now;
  const double seconds = std::chrono::duration<double>(now - FStart).count();
  const auto elapsed = static_cast<long>(seconds);
  char text[256];
  // 300 documents after 125 seconds read "300 in all, 2/s | 2:05". A very long folder name is cut
  // at the buffer's end.
  std::snprintf(text, sizeof text, "%s: %zu of %zu documents | %zu in all, %.0f/s | %ld:%02ld", FTally.Folder().c_str(),
                FTally.FolderDone(), FTally.FolderTotal(), FTally.RunDone(),
                seconds > 0 ? FTally.RunDone() / seconds : 0.0, elapsed / 60, elapsed % 60);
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
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  return converter::RunCountsText(stats) + " in " + time;
}

}  // namespace tools
