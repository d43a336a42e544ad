#pragma once
// Runs work in a forked child, for sharing checks between processes and for limits that
// must not touch the test process.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/file.h"

namespace testfiles {

// A child process that opens path with the given mode, reports the open's result over a
// pipe, and keeps the handle until the parent writes a byte (or closes its end); the
// handle then dies with the process, unclosed.
class TChildHolder {
public:
  TChildHolder(const std::string& path, platform::TAccess access, platform::TShare share) {
    int toParent[2];
    int toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      platform::TFile file;
      char result = static_cast<char>(
          platform::TFile::Open(path, access, share, platform::TDisposition::OpenExisting, file));
      (void)!::write(toParent[1], &result, 1);
      char go;
      (void)!::read(toChild[0], &go, 1);
      ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    FRelease = toChild[1];
    char result = -1;
    if (::read(toParent[0], &result, 1) != 1) result = -1;
    ::close(toParent[0]);
    FOpenResult = result;
  }
  ~TChildHolder() { Release(); }
  int OpenResult() const { return FOpenResult; }
  void Release() {
    if (FPid <= 0) return;
    char go = 1;
    (void)!::write(FRelease, &go, 1);
    ::close(FRelease);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

private:
  pid_t FPid = -1;
  int FRelease = -1;
  int FOpenResult = -1;
};

// Runs work in a child and returns the text it produced.
inline std::string RunInChild(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      text = work();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace testfiles
