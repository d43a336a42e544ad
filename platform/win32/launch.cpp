// Win32 backend of platform/launch.h: the shell starts the program (ShellExecuteExA,
// verb "open", hidden), and we wait on the process handle it gives.
#include "platform/launch.h"

// windows.h before the headers that build on it.
#include <windows.h>

#include <shellapi.h>

namespace platform {
namespace {

// The argument as the program's start-up code must see it: quoted when it holds a blank
// (a quoted span of the parameter line), a quotation mark or a tab, with the backslashes
// before a quotation mark doubled, so that it comes out as it went in.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \"\t") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string CommandTail(const std::string& parameters) {
  std::string tail;
  for (const auto& arg : SplitParameters(parameters)) {
    if (!tail.empty()) tail += ' ';
    tail += Quote(arg);
  }
  return tail;
}

// A working directory that cannot be entered: the shell may start the program anyway
// (in ours), so it is checked first.
bool DirectoryUsable(const std::string& directory) {
  if (directory.empty()) return true;
  const DWORD attributes = ::GetFileAttributesA(directory.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int Launch(const std::string& file, const std::string& parameters, const std::string& directory, bool keepHandle,
           TProcessHandle* process) {
  if (!IsAbsolutePath(file)) return kErrInvalidParameter;
  if (!DirectoryUsable(directory)) return kErrDirectory;
  const std::string tail = CommandTail(parameters);
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  // Synchronous, and no dialogue of the shell's own about a failure.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (keepHandle ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = "open";
  info.lpFile = file.c_str();
  info.lpParameters = tail.empty() ? nullptr : tail.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExA(&info)) {
    const DWORD err = ::GetLastError();
    return err == 0 ? kErrGeneric : static_cast<int>(err);
  }
  if (keepHandle) {
    // No process handle: the shell handed the file to something that is not a program.
    if (!info.hProcess) return kErrBadExeFormat;
    *process = reinterpret_cast<TProcessHandle>(info.hProcess);
  } else if (info.hProcess) {
    ::CloseHandle(info.hProcess);
  }
  return kErrNone;
}

}  // namespace

bool IsAbsolutePath(const std::string& path) {
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && slash(path[2]))
    return true;
  return path.size() >= 3 && slash(path[0]) && slash(path[1]) && !slash(path[2]);
}

int LaunchWithHandle(const std::string& file, const std::string& parameters, const std::string& directory,
                     TProcessHandle& process) {
  return Launch(file, parameters, directory, true, &process);
}

int LaunchDetached(const std::string& file, const std::string& parameters, const std::string& directory) {
  return Launch(file, parameters, directory, false, nullptr);
}

std::uint32_t WaitForProcess(TProcessHandle process, std::uint32_t timeLimitMs) {
  if (process == kNoProcess) return kWaitFailed;
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(process), timeLimitMs);
}

void CloseProcess(TProcessHandle process) {
  if (process != kNoProcess) ::CloseHandle(reinterpret_cast<HANDLE>(process));
}

}  // namespace platform
