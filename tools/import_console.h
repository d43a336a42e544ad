#pragma once
// What `karbex import` and `karbex serve` show: the run service's log lines on stdout as
// the window shows them; on a terminal a progress line on stderr (documents done of those
// counted, rate, elapsed time) redrawn in place; and at the end of an import one summary
// line on stderr.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "converter/core/import_runner.h"
#include "converter/core/run_service.h"
#include "converter/core/run_summary.h"
#include "converter/core/run_tally.h"

namespace tools {

class TConsoleView : public converter::TRunView {
public:
  // showProgress: draw the progress line (stderr is a terminal).
  explicit TConsoleView(bool showProgress);

  void Log(const std::string& text, std::time_t when) override;
  void Progress(converter::TProgress value, std::size_t steps) override;
  void FolderCounted(const std::string& folder, std::size_t matches) override;

private:
  void Draw();
  void Clear();

  std::mutex FMutex;
  const bool FShowProgress;
  bool FShown = false;
  converter::TRunTally FTally;
  std::chrono::steady_clock::time_point FStart;
  std::chrono::steady_clock::time_point FLastDraw{};
};

// "stored 12, not deleted 0, failed 1, left 3 (bad name 1, out of range 1, same number as
// another 1) in 2.4 s". Not deleted: of those stored, the sources that stay loose.
std::string SummaryLine(const converter::TRunStats& stats, double seconds);

using converter::MissingRoots;

}  // namespace tools
