// POSIX backend of platform/launch.h. A launch forks, and the child enters the working
// directory, puts its standard handles on /dev/null, drops every other descriptor and
// executes the file. A close-on-exec pipe tells the parent whether the exec happened:
// it gives end-of-file on success and the child's report otherwise (which step failed,
// and its errno).
#include "platform/launch.h"

#include "platform/posix/error_number.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

struct TChildReport {
  bool InDirectory;  // entering the working directory failed, not the exec
  int Err;
};

// Only async-signal-safe calls from here on: the child of a fork.
[[noreturn]] void ExecChild(const std::string& file, char* const argv[], const std::string& directory, int reportFd) {
  TChildReport report{false, 0};
  if (!directory.empty() && ::chdir(directory.c_str()) != 0) report = {true, errno};
  if (report.Err == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Nothing of ours but the report pipe (close-on-exec) goes along.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != reportFd) ::close(fd);
    }
    ::execv(file.c_str(), argv);
    report.Err = errno;
  }
  ssize_t ignored = ::write(reportFd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

struct TArgv {
  std::vector<std::string> Args;
  std::vector<char*> Pointers;
  TArgv(const std::string& file, const std::string& parameters) {
    Args.push_back(file);
    for (auto& a : SplitParameters(parameters)) Args.push_back(std::move(a));
    for (auto& a : Args) Pointers.push_back(a.data());
    Pointers.push_back(nullptr);
  }
};

// Reads the child's report: kErrNone when it executed the file.
int ExecResult(int readFd) {
  TChildReport report{false, 0};
  ssize_t n;
  do {
    n = ::read(readFd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(readFd);
  if (n == 0) return kErrNone;
  if (n != static_cast<ssize_t>(sizeof report)) return kErrGeneric;
  // Windows names a working directory it cannot enter "invalid".
  if (report.InDirectory) return kErrDirectory;
  return report.Err == ENOENT ? kErrFileNotFound : posix::ErrorNumber(report.Err);
}

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::uint64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

int LaunchWithHandle(const std::string& file, const std::string& parameters, const std::string& directory,
                     TProcessHandle& process) {
  if (!IsAbsolutePath(file)) return kErrInvalidParameter;
  TArgv argv(file, parameters);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return posix::ErrorNumber(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err == EAGAIN ? kErrNotEnoughMemory : posix::ErrorNumber(err);
  }
  if (pid == 0) {
    ::close(report[0]);
    ExecChild(file, argv.Pointers.data(), directory, report[1]);
  }
  ::close(report[1]);
  if (int err = ExecResult(report[0]); err != kErrNone) {
    Reap(pid);
    return err;
  }
  process = static_cast<TProcessHandle>(pid);
  return kErrNone;
}

int LaunchDetached(const std::string& file, const std::string& parameters, const std::string& directory) {
  if (!IsAbsolutePath(file)) return kErrInvalidParameter;
  TArgv argv(file, parameters);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return posix::ErrorNumber(errno);
  // A middle child starts the program and ends at once; the program is then nobody's
  // child of ours and is never left as a zombie for us to collect.
  pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err == EAGAIN ? kErrNotEnoughMemory : posix::ErrorNumber(err);
  }
  if (middle == 0) {
    ::close(report[0]);
    pid_t pid = ::fork();
    if (pid == 0) ExecChild(file, argv.Pointers.data(), directory, report[1]);
    if (pid < 0) {
      // Without a report the parent would take the closed pipe for a started program.
      const TChildReport failed{false, errno};
      ssize_t ignored = ::write(report[1], &failed, sizeof failed);
      (void)ignored;
    }
    ::_exit(pid < 0 ? 1 : 0);
  }
  ::close(report[1]);
  const int result = ExecResult(report[0]);
  Reap(middle);
  return result;
}

std::uint32_t WaitForProcess(TProcessHandle process, std::uint32_t timeLimitMs) {
  const auto pid = static_cast<pid_t>(process);
  if (pid <= 0) return kWaitFailed;
  const std::uint64_t deadline = NowMs() + timeLimitMs;
#ifdef SYS_pidfd_open
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  int pidFd = -1;
#endif
  for (;;) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid) {
      if (pidFd >= 0) ::close(pidFd);
      return kWaitObject0;
    }
    // ECHILD: the child was collected for us (SIGCHLD ignored by whoever started us),
    // so it has ended.
    if (done < 0 && errno != EINTR) {
      if (pidFd >= 0) ::close(pidFd);
      return errno == ECHILD ? kWaitObject0 : kWaitFailed;
    }
    const std::uint64_t now = NowMs();
    if (now >= deadline) {
      if (pidFd >= 0) ::close(pidFd);
      return kWaitTimeout;
    }
    const std::uint64_t left = deadline - now;
    if (pidFd >= 0) {
      pollfd p{pidFd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    } else {
      timespec step{0, static_cast<long>(std::min<std::uint64_t>(left, 5) * 1000000)};
      ::nanosleep(&step, nullptr);
    }
  }
}

void CloseProcess(TProcessHandle) {
  // The process is our child until it ends or we do; nothing to release before that.
}

}  // namespace platform
