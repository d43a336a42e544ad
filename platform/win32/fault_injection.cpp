// Windows backend of platform/fault_injection.h: hooks for every entry of the call table
// (platform/win32/syscalls.h says which entry counts as which call kind).
//
// Each hook takes the one lock, lets the rules decide on the call, and then makes the
// real call (kRealSysCalls, never Sys). A failed call returns the entry's failure value
// with the rule's error number, as GetLastError reports it: EIO as ERROR_WRITE_FAULT
// (31 after the backend's mapping), ENOSPC as ERROR_DISK_FULL, EACCES as
// ERROR_ACCESS_DENIED, ENOENT as ERROR_FILE_NOT_FOUND, EMFILE as
// ERROR_TOO_MANY_OPEN_FILES, EAGAIN/EWOULDBLOCK as ERROR_SHARING_VIOLATION; anything else
// as ERROR_GEN_FAILURE. Paths compare as on POSIX after '\' became '/' and, the drive
// letter being part of the path, case-insensitively.
//
// The power-cut model is not built for Windows: it ends the process to let a parent look
// at what a reboot finds, and the tests that use it fork that parent, which Windows
// cannot. StartPowerCutModel raises std::runtime_error; PowerCut, and a rule with the
// PowerCut action when it fires, end the process with kPowerCutExitCode and change
// nothing on the disk.
#include "platform/fault_injection.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/win32/syscalls.h"

namespace platform::faults {
namespace {

using win32::kRealSysCalls;
using win32::Sys;
using win32::TSysCalls;

const TSysCalls& Real = kRealSysCalls;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Absolute, '/' as separator, lower case (ASCII), without ".", "..", doubled or trailing
// separators; nothing on the disk is looked at beyond the current folder.
std::string Normalise(const std::string& path) {
  std::string full = path;
  for (char& c : full)
    if (c == '\\') c = '/';
  const bool hasDrive = full.size() >= 2 && full[1] == ':';
  std::string prefix;
  if (!hasDrive) {
    char cwd[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryA(sizeof cwd, cwd);
    std::string current = n > 0 && n < sizeof cwd ? std::string(cwd, n) : std::string("c:");
    for (char& c : current)
      if (c == '\\') c = '/';
    // "/x" is x on the current drive; "x" lies below the current folder.
    full = (!full.empty() && full[0] == '/') ? current.substr(0, 2) + full : current + "/" + full;
  }
  prefix = full.substr(0, 2);
  std::vector<std::string> parts;
  std::size_t at = 2;
  while (at <= full.size()) {
    std::size_t end = full.find('/', at);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = end + 1;
  }
  std::string out = prefix;
  for (const auto& part : parts) out += "/" + part;
  if (parts.empty()) out += "/";
  for (char& c : out) c = Fold(c);
  return out;
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.size() == 3 && folder[2] == '/') return path.compare(0, 3, folder) == 0;
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

DWORD WindowsError(int error) {
  switch (error) {
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EAGAIN:
      return ERROR_SHARING_VIOLATION;
    case EIO:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

struct TRuleState {
  TRule Rule;
  std::string Path;
  bool Folder = false;
  std::uint64_t Matches = 0;
  std::uint64_t Fired = 0;
  std::string FirstFired;

  bool MatchesPath(const std::string& path) const {
    if (Path.empty()) return true;
    if (path.empty()) return false;
    return Folder ? AtOrBelow(path, Path) : path == Path;
  }
};

struct TState {
  std::mutex Lock;
  bool Hooked = false;
  std::vector<TRuleState> Rules;
  std::unordered_map<HANDLE, std::string> HandlePaths;  // files, folders and searches
};

TState& State() {
  static TState state;
  return state;
}

using TGuard = std::unique_lock<std::mutex>;

std::string HandlePath(TState& state, HANDLE handle) {
  if (auto it = state.HandlePaths.find(handle); it != state.HandlePaths.end()) return it->second;
  // A handle opened before the hooks: ask the system for its name.
  char name[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleA(handle, name, sizeof name, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= sizeof name) return {};
  std::string path(name, n);
  if (path.rfind("\\\\?\\", 0) == 0) path = path.substr(4);
  return Normalise(path);
}

// The error the call is to fail with (a Windows code), or 0.
DWORD Decide(TState& state, TCall call, const std::string& path, const std::string& otherPath = {}) {
  int error = 0;
  bool cut = false;
  for (auto& rule : state.Rules) {
    if (!rule.Rule.Calls.Has(call)) continue;
    if (!rule.MatchesPath(path) && (otherPath.empty() || !rule.MatchesPath(otherPath))) continue;
    ++rule.Matches;
    const std::uint64_t nth = rule.Rule.Nth;
    if (nth == 0 || rule.Matches < nth || (rule.Matches > nth && !rule.Rule.FromThenOn)) continue;
    ++rule.Fired;
    if (rule.FirstFired.empty()) rule.FirstFired = std::string(CallName(call)) + " " + path;
    if (rule.Rule.Action == TAction::PowerCut) {
      cut = true;
    } else if (error == 0) {
      error = rule.Rule.Error;
    }
  }
  if (cut) std::_Exit(kPowerCutExitCode);
  return error == 0 ? 0 : WindowsError(error);
}

template <typename TResult>
TResult Failed(DWORD error, TResult failure) {
  ::SetLastError(error);
  return failure;
}

bool MayCreate(DWORD disposition) { return disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING; }

HANDLE WINAPI HookCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string full = Normalise(path);
  if (DWORD error = Decide(state, MayCreate(disposition) ? TCall::Create : TCall::Open, full))
    return Failed(error, INVALID_HANDLE_VALUE);
  HANDLE handle = Real.CreateFileA(path, access, share, security, disposition, flags, templateFile);
  if (handle != INVALID_HANDLE_VALUE) state.HandlePaths[handle] = full;
  return handle;
}

HANDLE WINAPI HookReOpenFile(HANDLE original, DWORD access, DWORD share, DWORD flags) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string path = HandlePath(state, original);
  if (DWORD error = Decide(state, TCall::Open, path)) return Failed(error, INVALID_HANDLE_VALUE);
  HANDLE handle = Real.ReOpenFile(original, access, share, flags);
  if (handle != INVALID_HANDLE_VALUE) state.HandlePaths[handle] = path;
  return handle;
}

BOOL WINAPI HookCloseHandle(HANDLE handle) {
  TState& state = State();
  TGuard guard(state.Lock);
  const DWORD error = Decide(state, TCall::Close, HandlePath(state, handle));
  // The handle is gone even when the call reports an error, as close does.
  const BOOL ok = Real.CloseHandle(handle);
  state.HandlePaths.erase(handle);
  return error != 0 ? Failed(error, FALSE) : ok;
}

template <TCall kCall, typename TFn, typename... TArgs>
auto PathCall(TFn TSysCalls::*entry, LPCSTR path, TArgs... args) {
  TState& state = State();
  TGuard guard(state.Lock);
  using TResult = decltype((Real.*entry)(path, args...));
  if (DWORD error = Decide(state, kCall, Normalise(path))) return Failed(error, static_cast<TResult>(0));
  return (Real.*entry)(path, args...);
}

template <TCall kCall, typename TFn, typename... TArgs>
auto HandleCall(TFn TSysCalls::*entry, HANDLE handle, TArgs... args) {
  TState& state = State();
  TGuard guard(state.Lock);
  using TResult = decltype((Real.*entry)(handle, args...));
  if (DWORD error = Decide(state, kCall, HandlePath(state, handle))) return Failed(error, static_cast<TResult>(0));
  return (Real.*entry)(handle, args...);
}

BOOL WINAPI HookGetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  return PathCall<TCall::Stat>(&TSysCalls::GetFileAttributesExA, path, level, info);
}
BOOL WINAPI HookGetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
  return HandleCall<TCall::Fstat>(&TSysCalls::GetFileInformationByHandle, handle, info);
}
BOOL WINAPI HookGetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                             DWORD size) {
  return HandleCall<TCall::Fstat>(&TSysCalls::GetFileInformationByHandleEx, handle, infoClass, info, size);
}
BOOL WINAPI HookReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED at) {
  return HandleCall<TCall::Pread>(&TSysCalls::ReadFile, handle, buffer, count, got, at);
}
BOOL WINAPI HookWriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED at) {
  return HandleCall<TCall::Pwrite>(&TSysCalls::WriteFile, handle, buffer, count, done, at);
}
BOOL WINAPI HookSetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                           DWORD size) {
  return HandleCall<TCall::Ftruncate>(&TSysCalls::SetFileInformationByHandle, handle, infoClass, info, size);
}
BOOL WINAPI HookFlushFileBuffers(HANDLE handle) {
  TState& state = State();
  TGuard guard(state.Lock);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = Real.GetFileInformationByHandle(handle, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (DWORD error = Decide(state, folder ? TCall::Fsync : TCall::Fdatasync, HandlePath(state, handle)))
    return Failed(error, FALSE);
  return Real.FlushFileBuffers(handle);
}
BOOL WINAPI HookSetFileAttributesA(LPCSTR path, DWORD attributes) {
  return PathCall<TCall::Fchmod>(&TSysCalls::SetFileAttributesA, path, attributes);
}
BOOL WINAPI HookMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  TState& state = State();
  TGuard guard(state.Lock);
  if (DWORD error = Decide(state, TCall::Rename, Normalise(from), Normalise(to))) return Failed(error, FALSE);
  return Real.MoveFileExA(from, to, flags);
}
BOOL WINAPI HookDeleteFileA(LPCSTR path) { return PathCall<TCall::Unlink>(&TSysCalls::DeleteFileA, path); }
BOOL WINAPI HookCreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  return PathCall<TCall::Mkdir>(&TSysCalls::CreateDirectoryA, path, security);
}
UINT WINAPI HookGetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR out) {
  return PathCall<TCall::Mkstemp>(&TSysCalls::GetTempFileNameA, folder, prefix, unique, out);
}
HANDLE WINAPI HookFindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  TState& state = State();
  TGuard guard(state.Lock);
  // A search matches by its folder, as an opendir does.
  std::string folder = pattern;
  const auto slash = folder.find_last_of("/\\");
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash + 1);
  const std::string full = Normalise(folder);
  if (DWORD error = Decide(state, TCall::Opendir, full)) return Failed(error, INVALID_HANDLE_VALUE);
  HANDLE search = Real.FindFirstFileA(pattern, data);
  if (search != INVALID_HANDLE_VALUE) state.HandlePaths[search] = full;
  return search;
}
BOOL WINAPI HookFindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data) {
  return HandleCall<TCall::Readdir>(&TSysCalls::FindNextFileA, search, data);
}
BOOL WINAPI HookFindClose(HANDLE search) {
  TState& state = State();
  TGuard guard(state.Lock);
  const DWORD error = Decide(state, TCall::Closedir, HandlePath(state, search));
  const BOOL ok = Real.FindClose(search);
  state.HandlePaths.erase(search);
  return error != 0 ? Failed(error, FALSE) : ok;
}

// The lock calls may wait for another process: they decide under the lock and wait
// outside it.
BOOL WINAPI HookLockFileEx(HANDLE handle, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  TState& state = State();
  {
    TGuard guard(state.Lock);
    if (DWORD error = Decide(state, TCall::FcntlLock, HandlePath(state, handle))) return Failed(error, FALSE);
  }
  return Real.LockFileEx(handle, flags, reserved, low, high, at);
}
BOOL WINAPI HookUnlockFileEx(HANDLE handle, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  TState& state = State();
  {
    TGuard guard(state.Lock);
    if (DWORD error = Decide(state, TCall::FcntlLock, HandlePath(state, handle))) return Failed(error, FALSE);
  }
  return Real.UnlockFileEx(handle, reserved, low, high, at);
}

const TSysCalls kHookedSysCalls = {
    .CreateFileA = HookCreateFileA,
    .ReOpenFile = HookReOpenFile,
    .CloseHandle = HookCloseHandle,
    .GetFileAttributesExA = HookGetFileAttributesExA,
    .GetFileInformationByHandle = HookGetFileInformationByHandle,
    .GetFileInformationByHandleEx = HookGetFileInformationByHandleEx,
    .ReadFile = HookReadFile,
    .WriteFile = HookWriteFile,
    .SetFileInformationByHandle = HookSetFileInformationByHandle,
    .FlushFileBuffers = HookFlushFileBuffers,
    .SetFileAttributesA = HookSetFileAttributesA,
    .MoveFileExA = HookMoveFileExA,
    .DeleteFileA = HookDeleteFileA,
    .CreateDirectoryA = HookCreateDirectoryA,
    .GetTempFileNameA = HookGetTempFileNameA,
    .FindFirstFileA = HookFindFirstFileA,
    .FindNextFileA = HookFindNextFileA,
    .FindClose = HookFindClose,
    .LockFileEx = HookLockFileEx,
    .UnlockFileEx = HookUnlockFileEx,
};

void HookLocked(TState& state) {
  if (state.Hooked) return;
  Sys = kHookedSysCalls;
  state.Hooked = true;
}

const TRuleState& RuleAt(TState& state, int rule) {
  if (rule < 0 || static_cast<std::size_t>(rule) >= state.Rules.size()) {
    throw std::out_of_range("no fault rule " + std::to_string(rule));
  }
  return state.Rules[static_cast<std::size_t>(rule)];
}

}  // namespace

const char* CallName(TCall call) {
  switch (call) {
    case TCall::Open: return "CreateFileA(OPEN_EXISTING)";
    case TCall::Create: return "CreateFileA";
    case TCall::Close: return "CloseHandle";
    case TCall::Stat: return "GetFileAttributesExA";
    case TCall::Lstat: return "GetFileAttributesExA";
    case TCall::Fstat: return "GetFileInformationByHandle";
    case TCall::Read: return "ReadFile";
    case TCall::Pread: return "ReadFile";
    case TCall::Preadv: return "ReadFile";
    case TCall::Write: return "WriteFile";
    case TCall::Pwrite: return "WriteFile";
    case TCall::Ftruncate: return "SetFileInformationByHandle";
    case TCall::Fdatasync: return "FlushFileBuffers";
    case TCall::Fsync: return "FlushFileBuffers(folder)";
    case TCall::Fchmod: return "SetFileAttributesA";
    case TCall::Rename: return "MoveFileExA";
    case TCall::Unlink: return "DeleteFileA";
    case TCall::Mkdir: return "CreateDirectoryA";
    case TCall::Mkstemp: return "GetTempFileNameA";
    case TCall::Access: return "GetFileAttributesA";
    case TCall::Opendir: return "FindFirstFileA";
    case TCall::Readdir: return "FindNextFileA";
    case TCall::Closedir: return "FindClose";
    case TCall::Flock: return "LockFileEx";
    case TCall::FcntlLock: return "LockFileEx";
  }
  return "?";
}

int AddRule(const TRule& rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  TRuleState added;
  added.Rule = rule;
  if (!rule.Path.empty()) {
    added.Folder = rule.Path.back() == '/' || rule.Path.back() == '\\';
    added.Path = Normalise(rule.Path);
  }
  state.Rules.push_back(std::move(added));
  HookLocked(state);
  return static_cast<int>(state.Rules.size() - 1);
}

std::uint64_t Matches(int rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).Matches;
}

std::uint64_t Fired(int rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).Fired;
}

std::string FirstFired(int rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).FirstFired;
}

void StartPowerCutModel(const std::string& folder, TNames) {
  throw std::runtime_error("power-cut model: not available on Windows (" + folder + ")");
}

void PowerCut() { std::_Exit(kPowerCutExitCode); }

void Reset() {
  TState& state = State();
  TGuard guard(state.Lock);
  Sys = kRealSysCalls;
  state.Hooked = false;
  state.Rules.clear();
  state.HandlePaths.clear();
}

}  // namespace platform::faults
