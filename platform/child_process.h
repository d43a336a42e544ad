#pragma once
// Child processes for the command server's benchmark (bench/cmdserver): start a
// program, read its standard output line by line, look at its memory and threads, stop
// it. POSIX only: the benchmarks are not built for Windows, so no Windows half is kept.
//
// Thread safety: one TChildProcess is used by one thread at a time.

#include "platform/error.h"

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Code() is a kErr* number of platform/error.h.
class TChildProcessError : public TPlatformError {
public:
  using TPlatformError::TPlatformError;
};

// What the system reports on a running process (0 where unknown).
struct TProcessStatus {
  std::size_t PeakResidentKiB = 0;  // highest resident set size so far
  std::size_t ResidentKiB = 0;
  std::size_t Threads = 0;
};

class TChildProcess {
public:
  TChildProcess() noexcept = default;
  TChildProcess(TChildProcess&& other) noexcept;
  TChildProcess& operator=(TChildProcess&& other) noexcept;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // Stops a child that is still running and reaps it.
  ~TChildProcess();

  // Runs argv[0] (searched on PATH) with the arguments. Its standard output comes to us
  // through ReadLine; its standard input is empty and its standard error is ours.
  static TChildProcess Start(const std::vector<std::string>& argv);

  bool IsRunning() const noexcept { return FId > 0; }
  // The next line of its output without the LF (Windows: nor a CR before it); false at
  // the end of the output.
  bool ReadLine(std::string& line);
  TProcessStatus Status() const;
  // Asks it to end (a termination signal) and waits; returns its exit code, or 128 + the
  // signal number when a signal ended it. Windows has no such signal: the process is
  // ended with exit code 128 + 15, what a terminate request gives on POSIX.
  int Stop();
  // Waits for it to end on its own; same result as Stop.
  int Wait();

private:
  int FId = -1;
  int FOutput = -1;
  std::string FPending;
};

}  // namespace platform
