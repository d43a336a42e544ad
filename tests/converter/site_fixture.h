#pragma once
// Temporary sites for import-run tests, and a reporter that records what a run reports.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "converter/core/run_reporter.h"
#include "converter/core/run_service.h"

namespace testsite {

namespace fs = std::filesystem;

// A fresh directory removed at the end of the test.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  const fs::path& Path() const { return FPath; }
  // The path as a root: with its final '/'.
  std::string Root() const { return FPath.string() + "/"; }

private:
  fs::path FPath;
};

// Writes a file (creating its folders) with the given bytes.
void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);
// Names of the matching entries in the order the directory search yields them.
std::vector<std::string> SearchOrder(const fs::path& dir, const std::string& pattern);

// Records reports as "log:<text>", "step", "reset".
class TRecordingReporter : public converter::TRunReporter {
public:
  void Log(const std::string& text) override { Add("log:" + text); }
  void Step() override { Add("step"); }
  void ResetProgress() override { Add("reset"); }
  std::vector<std::string> Events() const {
    std::lock_guard lock(FMutex);
    return FEvents;
  }

protected:
  virtual void Add(std::string event) {
    std::lock_guard lock(FMutex);
    FEvents.push_back(std::move(event));
  }
  mutable std::mutex FMutex;
  std::vector<std::string> FEvents;
};

// Records what a run service hands its view: "log:<text>", "started:local|remote",
// "ended:local|remote" (with ":stopped" when the run did not complete); progress
// reports are kept apart (their count depends on how far the view lagged behind).
class TRecordingView : public converter::TRunView {
public:
  void Log(const std::string& text, std::time_t) override { Add("log:" + text); }
  void Progress(converter::TProgress value, std::size_t steps) override {
    std::lock_guard lock(FMutex);
    FSteps += steps;
    FLastProgress = value;
    ++FProgressCalls;
    FChanged.notify_all();
  }
  void RunStarted(converter::TRunOrigin origin) override { Add("started:" + Name(origin)); }
  void RunEnded(const converter::TRunOutcome& outcome) override {
    Add("ended:" + Name(outcome.Origin) + (outcome.Completed ? "" : ":stopped"));
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(FMutex);
    return FEvents;
  }
  std::size_t Steps() const {
    std::lock_guard lock(FMutex);
    return FSteps;
  }
  converter::TProgress LastProgress() const {
    std::lock_guard lock(FMutex);
    return FLastProgress;
  }
  std::size_t ProgressCalls() const {
    std::lock_guard lock(FMutex);
    return FProgressCalls;
  }
  // Waits until the events recorded so far satisfy done.
  void WaitFor(const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return done(FEvents); });
  }

  // Waits until the progress so far (the last value, the steps in all) satisfies done.
  void WaitForProgress(const std::function<bool(converter::TProgress, std::size_t)>& done) const {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return done(FLastProgress, FSteps); });
  }

  static std::string Name(converter::TRunOrigin origin) {
    return origin == converter::TRunOrigin::Local ? "local" : "remote";
  }

protected:
  virtual void Add(std::string event) {
    std::lock_guard lock(FMutex);
    FEvents.push_back(std::move(event));
    FChanged.notify_all();
  }
  mutable std::mutex FMutex;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FEvents;
  std::size_t FSteps = 0;
  std::size_t FProgressCalls = 0;
  converter::TProgress FLastProgress;
};

// A door that threads wait at until it is opened; Reached tells that someone waits.
class TGate {
public:
  void Open() {
    std::lock_guard lock(FMutex);
    FOpen = true;
    FCv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(FMutex);
    ++FArrived;
    FCv.notify_all();
    FCv.wait(lock, [this] { return FOpen; });
  }
  void WaitArrived(int count = 1) {
    std::unique_lock lock(FMutex);
    FCv.wait(lock, [&] { return FArrived >= count; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FCv;
  bool FOpen = false;
  int FArrived = 0;
};

// A run's counts line ("Import run: stored ..."), which every finished run logs right
// before its closing line.
inline bool IsCountsLine(const std::string& text) { return text.rfind("Import run: ", 0) == 0; }

// Recorded events ("log:<text>", ...) without the runs' counts lines, for tests about
// other things; the runner's own tests look at those lines.
inline std::vector<std::string> WithoutCounts(std::vector<std::string> events) {
  std::erase_if(events, [](const std::string& e) { return e.rfind("log:", 0) == 0 && IsCountsLine(e.substr(4)); });
  return events;
}

}  // namespace testsite
