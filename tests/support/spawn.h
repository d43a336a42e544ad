/*
 * Starts a child in the constructor with its standard input and output tied to two pipes, and
 * keeps the parent's ends and the process handle or id in one object. Output is read line by line
 * as the child writes it; closing the input is how a child that reads to the end of its input is
 * told to finish. Waiting collects the exit code once and remembers it. The destructor runs the
 * same steps in order: close the input, wait, close the output.
 */
#pragma once
// Test support: another program run as a child with pipes on its standard input and
// output, the same on POSIX (posix_spawn) and Windows (CreateProcess). Tests use it where
// they need a second process; Windows has no fork.

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/portable.h"

#ifdef _WIN32
#include <windows.h>
// windows.h would rename platform::DeleteFile by its macro.
#undef DeleteFile
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace testsupport {

class TSpawned {
public:
  explicit TSpawned(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("no program");
#ifdef _WIN32
    // All four pipe ends start inheritable; the parent's two are then taken out, or the child
    // would hold the write end of its own input and never see it end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!::CreatePipe(&childIn, &FInput, &inherit, 0) || !::CreatePipe(&FOutput, &childOut, &inherit, 0))
      throw std::runtime_error("CreatePipe");
    ::SetHandleInformation(FInput, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(FOutput, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine;
    for (const auto& arg : argv) {
      if (!commandLine.empty()) commandLine += ' ';
      commandLine += '"' + arg + '"';  // test arguments hold no quotes
    }
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = childIn;
    start.hStdOutput = childOut;
    start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL ok =
        ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &info);
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
    if (!ok) throw std::runtime_error("CreateProcess " + argv[0]);
    ::CloseHandle(info.hThread);
    FProcess = info.hProcess;
#else
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Without this the child would keep its own input's write end open and wait for an end that
    // never comes.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The program is taken as a path, with no PATH search, and a failure comes back as the result.
    const int rc = ::posix_spawn(&FPid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    FInput = in[1];
    FOutput = out[0];
    if (rc != 0) {
      // A constructor that throws gets no destructor call, so the pipe ends are closed here.
      Close();
      throw std::runtime_error("posix_spawn " + argv[0]);
    }
#endif
  }
  TSpawned(const TSpawned&) = delete;
  TSpawned& operator=(const TSpawned&) = delete;
  ~TSpawned() {
    // Must come before the wait: a child still reading its input would otherwise never end.
    CloseInput();
    Wait();
    Close();
  }

  // The next line of its output without the line end; false at the end of the output.
  bool ReadLine(std::string& line) {
    line.clear();
    // One byte at a time, so nothing past the line is consumed. Output "ab\ncd" gives "ab", then
    // "cd" with true, then false.
    for (;;) {
      char c;
#ifdef _WIN32
      DWORD got = 0;
      if (!::ReadFile(FOutput, &c, 1, &got, nullptr) || got == 0) return !line.empty();
#else
      if (::read(FOutput, &c, 1) != 1) return !line.empty();
#endif
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
    }
  }

  // Ends its standard input.
  void CloseInput() {
#ifdef _WIN32
    if (FInput != nullptr) ::CloseHandle(FInput);
    FInput = nullptr;
#else
    if (FInput >= 0) ::close(FInput);
    // The reset makes a repeated call do nothing.
    FInput = -1;
#endif
  }

  // Waits for it to end; its exit code.
  int Wait() {
#ifdef _WIN32
    if (FProcess == nullptr) return FExit;
    ::WaitForSingleObject(FProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(FProcess, &code);
    ::CloseHandle(FProcess);
    FProcess = nullptr;
    FExit = static_cast<int>(code);
#else
    // Already collected: a second call returns the stored code.
    if (FPid <= 0) return FExit;
    int status = 0;
    // A signal handled in this process can interrupt the wait, so it is retried.
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    // A child killed by signal 9 gives 128 + 9 = 137.
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    return FExit;
  }

private:
  void Close() {
#ifdef _WIN32
    if (FOutput != nullptr) ::CloseHandle(FOutput);
    FOutput = nullptr;
#else
    if (FOutput >= 0) ::close(FOutput);
    FOutput = -1;
#endif
    CloseInput();
  }

#ifdef _WIN32
  HANDLE FProcess = nullptr;
  HANDLE FInput = nullptr;
  HANDLE FOutput = nullptr;
#else
  pid_t FPid = -1;
  int FInput = -1;
  int FOutput = -1;
#endif
  // Stays -1 until a wait has finished.
  int FExit = -1;
};

}  // namespace testsupport
