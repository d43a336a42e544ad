// The real file-system calls behind platform/win32/syscalls.h.
#include "platform/win32/syscalls.h"

namespace platform::win32 {

// Fills the constant table with the system's own entry points, from which the writable table below
// starts. The designators must keep the member order of TSysCalls, and an entry left out would
// compile as a null pointer and crash at its first call.
const TSysCalls kRealSysCalls = {
    .CreateFileW = ::CreateFileW,
    .ReOpenFile = ::ReOpenFile,
    .CloseHandle = ::CloseHandle,
    .GetFileAttributesExW = ::GetFileAttributesExW,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetFileInformationByHandleEx = ::GetFileInformationByHandleEx,
    .ReadFile = ::ReadFile,
    .WriteFile = ::WriteFile,
    .SetFileInformationByHandle = ::SetFileInformationByHandle,
    .FlushFileBuffers = ::FlushFileBuffers,
    .SetFileAttributesW = ::SetFileAttributesW,
    .MoveFileExW = ::MoveFileExW,
    .DeleteFileW = ::DeleteFileW,
    .CreateDirectoryW = ::CreateDirectoryW,
    .GetTempFileNameW = ::GetTempFileNameW,
    .FindFirstFileW = ::FindFirstFileW,
    .FindNextFileW = ::FindNextFileW,
    .FindClose = ::FindClose,
    .LockFileEx = ::LockFileEx,
    .UnlockFileEx = ::UnlockFileEx,
};

// A copy, so replacing an entry here leaves kRealSysCalls intact to restore from. It must stay
// below that table, since initialization within a source file runs in order of definition.
TSysCalls Sys = kRealSysCalls;

}  // namespace platform::win32
