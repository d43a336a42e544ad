// Windows backend of platform/fault_injection.h: hooks for every entry of the call table
// (platform/win32/syscalls.h says which entry counts as which call kind) and the handle
// paths they match by. The rules themselves live in platform/common/fault_rules.cpp.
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
#include <stdexcept>
#include <unordered_map>

#include "platform/common/fault_rules.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/wide_path.h"

namespace platform::faults {
namespace {

using win32::kRealSysCalls;
using win32::Sys;
using win32::TSysCalls;

const TSysCalls& Real = kRealSysCalls;

using rules::TGuard;

// A path as a call of the table gets it (wide, perhaps with the \\?\ prefix), the way
// the rules name paths.
std::string NormalisePath(LPCWSTR path) {
  return rules::NormalisePath(win32::FromWide(win32::WithoutLongPrefix(path)));
}
using rules::NormalisePath;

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

// What the hooks keep beside the rules, under the rules' lock.
struct TState {
  std::unordered_map<HANDLE, std::string> HandlePaths;  // files, folders and searches
};

TState& State() {
  static TState state;
  return state;
}

std::string HandlePath(TState& state, HANDLE handle) {
  if (auto it = state.HandlePaths.find(handle); it != state.HandlePaths.end()) return it->second;
  // A handle opened before the hooks: ask the system for its name.
  std::wstring name(32768, L'\0');
  const DWORD n =
      ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= name.size()) return {};
  name.resize(n);
  return NormalisePath(name.c_str());
}

// The error the call is to fail with (a Windows code), or 0.
DWORD Decide(TCall call, const std::string& path, const std::string& otherPath = {}) {
  const int error = rules::Decide(call, path, otherPath);
  return error == 0 ? 0 : WindowsError(error);
}

template <typename TResult>
TResult Failed(DWORD error, TResult failure) {
  ::SetLastError(error);
  return failure;
}

bool MayCreate(DWORD disposition) { return disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING; }

HANDLE WINAPI HookCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const std::string full = NormalisePath(path);
  if (DWORD error = Decide(MayCreate(disposition) ? TCall::Create : TCall::Open, full))
    return Failed(error, INVALID_HANDLE_VALUE);
  HANDLE handle = Real.CreateFileW(path, access, share, security, disposition, flags, templateFile);
  if (handle != INVALID_HANDLE_VALUE) state.HandlePaths[handle] = full;
  return handle;
}

HANDLE WINAPI HookReOpenFile(HANDLE original, DWORD access, DWORD share, DWORD flags) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const std::string path = HandlePath(state, original);
  if (DWORD error = Decide(TCall::Open, path)) return Failed(error, INVALID_HANDLE_VALUE);
  HANDLE handle = Real.ReOpenFile(original, access, share, flags);
  if (handle != INVALID_HANDLE_VALUE) state.HandlePaths[handle] = path;
  return handle;
}

BOOL WINAPI HookCloseHandle(HANDLE handle) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const DWORD error = Decide(TCall::Close, HandlePath(state, handle));
  // The handle is gone even when the call reports an error, as close does.
  const BOOL ok = Real.CloseHandle(handle);
  state.HandlePaths.erase(handle);
  return error != 0 ? Failed(error, FALSE) : ok;
}

template <TCall kCall, typename TFn, typename... TArgs>
auto PathCall(TFn TSysCalls::*entry, LPCWSTR path, TArgs... args) {
  TGuard guard(rules::Lock());
  using TResult = decltype((Real.*entry)(path, args...));
  if (DWORD error = Decide(kCall, NormalisePath(path))) return Failed(error, static_cast<TResult>(0));
  return (Real.*entry)(path, args...);
}

template <TCall kCall, typename TFn, typename... TArgs>
auto HandleCall(TFn TSysCalls::*entry, HANDLE handle, TArgs... args) {
  TState& state = State();
  TGuard guard(rules::Lock());
  using TResult = decltype((Real.*entry)(handle, args...));
  if (DWORD error = Decide(kCall, HandlePath(state, handle))) return Failed(error, static_cast<TResult>(0));
  return (Real.*entry)(handle, args...);
}

BOOL WINAPI HookGetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  return PathCall<TCall::Stat>(&TSysCalls::GetFileAttributesExW, path, level, info);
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
  TGuard guard(rules::Lock());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder =
      Real.GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (DWORD error = Decide(folder ? TCall::Fsync : TCall::Fdatasync, HandlePath(state, handle)))
    return Failed(error, FALSE);
  return Real.FlushFileBuffers(handle);
}
BOOL WINAPI HookSetFileAttributesW(LPCWSTR path, DWORD attributes) {
  return PathCall<TCall::Fchmod>(&TSysCalls::SetFileAttributesW, path, attributes);
}
BOOL WINAPI HookMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  TGuard guard(rules::Lock());
  if (DWORD error = Decide(TCall::Rename, NormalisePath(from), NormalisePath(to))) return Failed(error, FALSE);
  return Real.MoveFileExW(from, to, flags);
}
BOOL WINAPI HookDeleteFileW(LPCWSTR path) { return PathCall<TCall::Unlink>(&TSysCalls::DeleteFileW, path); }
BOOL WINAPI HookCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  return PathCall<TCall::Mkdir>(&TSysCalls::CreateDirectoryW, path, security);
}
UINT WINAPI HookGetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out) {
  return PathCall<TCall::Mkstemp>(&TSysCalls::GetTempFileNameW, folder, prefix, unique, out);
}
HANDLE WINAPI HookFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  TState& state = State();
  TGuard guard(rules::Lock());
  // A search matches by its folder, as an opendir does.
  std::wstring folder = pattern;
  const auto slash = folder.find_last_of(L"/\\");
  folder = slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash + 1);
  const std::string full = NormalisePath(folder.c_str());
  if (DWORD error = Decide(TCall::Opendir, full)) return Failed(error, INVALID_HANDLE_VALUE);
  HANDLE search = Real.FindFirstFileW(pattern, data);
  if (search != INVALID_HANDLE_VALUE) state.HandlePaths[search] = full;
  return search;
}
BOOL WINAPI HookFindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
  return HandleCall<TCall::Readdir>(&TSysCalls::FindNextFileW, search, data);
}
BOOL WINAPI HookFindClose(HANDLE search) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const DWORD error = Decide(TCall::Closedir, HandlePath(state, search));
  const BOOL ok = Real.FindClose(search);
  state.HandlePaths.erase(search);
  return error != 0 ? Failed(error, FALSE) : ok;
}

// The lock calls may wait for another process: they decide under the lock and wait
// outside it.
BOOL WINAPI HookLockFileEx(HANDLE handle, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  TState& state = State();
  {
    TGuard guard(rules::Lock());
    if (DWORD error = Decide(TCall::FcntlLock, HandlePath(state, handle))) return Failed(error, FALSE);
  }
  return Real.LockFileEx(handle, flags, reserved, low, high, at);
}
BOOL WINAPI HookUnlockFileEx(HANDLE handle, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  TState& state = State();
  {
    TGuard guard(rules::Lock());
    if (DWORD error = Decide(TCall::FcntlLock, HandlePath(state, handle))) return Failed(error, FALSE);
  }
  return Real.UnlockFileEx(handle, reserved, low, high, at);
}

const TSysCalls kHookedSysCalls = {
    .CreateFileW = HookCreateFileW,
    .ReOpenFile = HookReOpenFile,
    .CloseHandle = HookCloseHandle,
    .GetFileAttributesExW = HookGetFileAttributesExW,
    .GetFileInformationByHandle = HookGetFileInformationByHandle,
    .GetFileInformationByHandleEx = HookGetFileInformationByHandleEx,
    .ReadFile = HookReadFile,
    .WriteFile = HookWriteFile,
    .SetFileInformationByHandle = HookSetFileInformationByHandle,
    .FlushFileBuffers = HookFlushFileBuffers,
    .SetFileAttributesW = HookSetFileAttributesW,
    .MoveFileExW = HookMoveFileExW,
    .DeleteFileW = HookDeleteFileW,
    .CreateDirectoryW = HookCreateDirectoryW,
    .GetTempFileNameW = HookGetTempFileNameW,
    .FindFirstFileW = HookFindFirstFileW,
    .FindNextFileW = HookFindNextFileW,
    .FindClose = HookFindClose,
    .LockFileEx = HookLockFileEx,
    .UnlockFileEx = HookUnlockFileEx,
};

}  // namespace

namespace rules {

constexpr TCallName kCallNames[kCallKinds] = {
    {TCall::Open, "CreateFileW(OPEN_EXISTING)"},
    {TCall::Create, "CreateFileW"},
    {TCall::Close, "CloseHandle"},
    {TCall::Stat, "GetFileAttributesExW"},
    {TCall::Lstat, "GetFileAttributesExW"},
    {TCall::Fstat, "GetFileInformationByHandle"},
    {TCall::Read, "ReadFile"},
    {TCall::Pread, "ReadFile"},
    {TCall::Preadv, "ReadFile"},
    {TCall::Write, "WriteFile"},
    {TCall::Pwrite, "WriteFile"},
    {TCall::Ftruncate, "SetFileInformationByHandle"},
    {TCall::Fdatasync, "FlushFileBuffers"},
    {TCall::Fsync, "FlushFileBuffers(folder)"},
    {TCall::Fchmod, "SetFileAttributesW"},
    {TCall::Rename, "MoveFileExW"},
    {TCall::Unlink, "DeleteFileW"},
    {TCall::Mkdir, "CreateDirectoryW"},
    {TCall::Mkstemp, "GetTempFileNameW"},
    {TCall::Access, "GetFileAttributesW"},
    {TCall::Opendir, "FindFirstFileW"},
    {TCall::Readdir, "FindNextFileW"},
    {TCall::Closedir, "FindClose"},
    {TCall::Flock, "LockFileEx"},
    {TCall::FcntlLock, "LockFileEx"},
};
static_assert(CallNamesInOrder(kCallNames));

// '\\' becomes '/', a path without a drive is taken against the current folder (on its
// drive when it starts with a separator), and the whole is folded to lower case
// (ASCII), the drive letter included.
std::string NormalisePath(const std::string& path) {
  std::string full = path;
  for (char& c : full)
    if (c == '\\') c = '/';
  if (!(full.size() >= 2 && full[1] == ':')) {
    char cwd[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryA(sizeof cwd, cwd);
    std::string current = n > 0 && n < sizeof cwd ? std::string(cwd, n) : std::string("c:");
    for (char& c : current)
      if (c == '\\') c = '/';
    // "/x" is x on the current drive; "x" lies below the current folder.
    full = (!full.empty() && full[0] == '/') ? current.substr(0, 2) + full : current + "/" + full;
  }
  std::string out = JoinParts(full.substr(0, 2), full.substr(2));
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool NamesFolder(const std::string& rulePath) {
  return !rulePath.empty() && (rulePath.back() == '/' || rulePath.back() == '\\');
}

void InstallHooksLocked() { Sys = kHookedSysCalls; }

void RemoveHooksLocked() {
  Sys = kRealSysCalls;
  State().HandlePaths.clear();
}

// No model to restore: the process just ends, as a cut would end it.
void CutPowerLocked() { std::_Exit(kPowerCutExitCode); }

}  // namespace rules

void StartPowerCutModel(const std::string& folder, TNames) {
  throw std::runtime_error("power-cut model: not available on Windows (" + folder + ")");
}

void PowerCut() { std::_Exit(kPowerCutExitCode); }

}  // namespace platform::faults
