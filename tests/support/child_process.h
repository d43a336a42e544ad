#pragma once
// Work in another process: sharing checks between processes (on every platform) and
// limits that must not touch the test process (POSIX only: Windows has no fork).

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/file.h"
#include "tests/support/spawn.h"

namespace testfiles {

// A child process (tests/support/holder_main.cpp) that opens path with the given mode,
// reports the open's result, and keeps the handle until Release (or the end of the
// holder); the handle then dies with the process, unclosed.
class TChildHolder {
public:
  TChildHolder(const std::string& path, platform::TAccess access, platform::TShare share)
      : FChild({KARBEX_TEST_HOLDER, "open", path, access == platform::TAccess::ReadWrite ? "readwrite" : "read",
                share == platform::TShare::None   ? "none"
                : share == platform::TShare::Read ? "read"
                                                  : "readwrite"}) {
    std::string line;
    FOpenResult = FChild.ReadLine(line) ? std::stoi(line) : -1;
  }
  int OpenResult() const { return FOpenResult; }
  void Release() {
    FChild.CloseInput();
    FChild.Wait();
  }

private:
  testsupport::TSpawned FChild;
  int FOpenResult = -1;
};

#ifndef _WIN32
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
#endif

}  // namespace testfiles
