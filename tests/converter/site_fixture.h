#pragma once
// Temporary sites for import-run tests, and a reporter that records what a run reports.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "converter/core/run_reporter.h"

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

}  // namespace testsite
