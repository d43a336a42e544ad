#pragma once
// What an import run reports. Calls arrive on the run's own thread (the run service's
// worker for a local run, a connection thread for a remote run); the run service
// (run_service.h) queues them for the front end's view. A log text travels with its
// call, never through a shared field.

#include <cstddef>
#include <string>

namespace converter {

class TRunReporter {
public:
  virtual ~TRunReporter() = default;
  // One log line's text (GBK bytes), without the time stamp.
  virtual void Log(const std::string& text) = 0;
  // Advance the progress bar by one part.
  virtual void Step() = 0;
  // Set the progress bar's count to 0 (the end of every run).
  virtual void ResetProgress() = 0;
  // A folder's matches were counted before its documents are handled (for front ends
  // that show how far a run is; the window shows only the steps).
  virtual void FolderCounted(const std::string& folder, std::size_t matches) {
    (void)folder;
    (void)matches;
  }
};

}  // namespace converter
