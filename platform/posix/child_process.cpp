/*
 * Runs another program as a child process, with its output caught in a pipe and its input on the
 * null device. Start hands back an object that owns the process id and the pipe's read end;
 * ReadLine cuts the output into lines, and Wait collects the exit code. An id of -1 means nothing
 * is left to signal or reap, so a move or Wait resets it, and the destructor stops a child still
 * owned.
 */
#include "platform/child_process.h"

#include "platform/posix/error_number.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace platform {

TChildProcess::TChildProcess(TChildProcess&& other) noexcept
    : FId(std::exchange(other.FId, -1)),
      FOutput(std::exchange(other.FOutput, -1)),
      FPending(std::move(other.FPending)) {}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this != &other) {
    if (FId > 0) Stop();
    if (FOutput >= 0) ::close(FOutput);
    FId = std::exchange(other.FId, -1);
    FOutput = std::exchange(other.FOutput, -1);
    FPending = std::move(other.FPending);
  }
  return *this;
}

TChildProcess::~TChildProcess() {
  if (FId > 0) Stop();
  if (FOutput >= 0) ::close(FOutput);
}

TChildProcess TChildProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) throw TChildProcessError("No program to start", kErrInvalidParameter);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw TChildProcessError(posix::ErrnoText("pipe", errno), posix::ErrorNumber(errno));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw TChildProcessError(posix::ErrnoText("fork", code),
                             code == EAGAIN ? kErrNotEnoughMemory : posix::ErrorNumber(code));
  }
  // dup2 leaves descriptor 1 without close-on-exec, so the program keeps its output while both
  // original pipe ends close at exec. A failed exec throws nothing here: it shows as exit code 127
  // from Wait.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  TChildProcess child;
  child.FId = pid;
  child.FOutput = out[0];
  return child;
}

bool TChildProcess::ReadLine(std::string& line) {
  for (;;) {
    // A read may end anywhere: after "ab\ncd" this call gives "ab", and "cd" waits in FPending for
    // the rest of its line.
    std::size_t lf = FPending.find('\n');
    if (lf != std::string::npos) {
      line = FPending.substr(0, lf);
      FPending.erase(0, lf + 1);
      return true;
    }
    char chunk[512];
    ssize_t n = FOutput >= 0 ? ::read(FOutput, chunk, sizeof chunk) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    FPending.append(chunk, static_cast<std::size_t>(n));
  }
}

TProcessStatus TChildProcess::Status() const {
  TProcessStatus status;
  if (FId <= 0) return status;
  std::ifstream in("/proc/" + std::to_string(FId) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::size_t value = 0;
    fields >> key >> value;
    if (key == "VmHWM:") status.PeakResidentKiB = value;
    if (key == "VmRSS:") status.ResidentKiB = value;
    if (key == "Threads:") status.Threads = value;
  }
  return status;
}

int TChildProcess::Stop() {
  if (FId <= 0) return -1;
  ::kill(FId, SIGTERM);
  return Wait();
}

int TChildProcess::Wait() {
  if (FId <= 0) return -1;
  int status = 0;
  while (::waitpid(FId, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the id may be given to another process, so it must not be signalled again.
  FId = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143, as in a shell.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace platform
