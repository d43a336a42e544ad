#pragma once
// Starting another program as Windows' shell does for the starter:
// the file is executed directly, never through a command interpreter, and only by an
// absolute path: a bare or relative name would run whatever lies in the current folder
// under it. The parameter line is split at blanks into arguments (runs of blanks give no
// empty argument; a double-quoted span keeps its blanks and loses its quotes, so a folder
// such as "C:\Program Files\IB\" stays one argument), and the program receives exactly
// those arguments. The program runs in
// the given working directory (empty: the current one), with no window.
//
// POSIX: the file is executed with standard input and output on the null device and
// none of our other handles. Windows: the shell (ShellExecuteExA, verb "open", hidden)
// starts it; each argument is quoted where its own start-up code would otherwise split or
// change it, so that it sees the same arguments.
//
// Results are kErrNone or a number of platform/error.h: kErrInvalidParameter for a
// file that is no absolute path, kErrFileNotFound, kErrPathNotFound, kErrAccessDenied,
// kErrBadExeFormat, or whatever else the system reports.
//
// Thread safety: the functions may be called from any one thread.

#include "platform/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using TProcessHandle = std::intptr_t;
inline constexpr TProcessHandle kNoProcess = 0;

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// True for a path that does not depend on the current folder (POSIX: "/..."; Windows:
// a drive letter, a colon and a backslash or slash, or a \\server\share path).
bool IsAbsolutePath(const std::string& path);

// The arguments of a parameter line.
inline std::vector<std::string> SplitParameters(const std::string& parameters) {
  std::vector<std::string> args;
  std::string arg;
  bool quoted = false;
  bool any = false;  // a quoted span was seen: "" is an argument, if an empty one
  for (char c : parameters) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (!arg.empty() || any) args.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
    }
  }
  if (!arg.empty() || any) args.push_back(arg);
  return args;
}

// Starts file and gives a handle on the process (kErrNone), or the reason it did not
// start: the file is no absolute path, is missing or cannot be executed, or the working
// directory cannot be entered.
int LaunchWithHandle(const std::string& file, const std::string& parameters, const std::string& directory,
                     TProcessHandle& process);
// Starts file and lets it go: the program is not our child afterwards, so nothing
// waits for it and it outlives us. Returns once it has been executed or has failed,
// with the same results as LaunchWithHandle.
int LaunchDetached(const std::string& file, const std::string& parameters, const std::string& directory);
// Waits for the process to end, at most timeLimitMs. kWaitObject0 when it ended,
// kWaitTimeout when it still runs (it is never stopped), kWaitFailed otherwise.
std::uint32_t WaitForProcess(TProcessHandle process, std::uint32_t timeLimitMs);
// Releases the handle; the process, when still running, keeps running.
void CloseProcess(TProcessHandle process);

}  // namespace platform
