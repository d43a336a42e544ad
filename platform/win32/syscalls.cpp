// The real file-system calls behind platform/win32/syscalls.h.
#include "platform/win32/syscalls.h"

namespace platform::win32 {

const TSysCalls kRealSysCalls = {
    .CreateFileA = ::CreateFileA,
    .ReOpenFile = ::ReOpenFile,
    .CloseHandle = ::CloseHandle,
    .GetFileAttributesExA = ::GetFileAttributesExA,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetFileInformationByHandleEx = ::GetFileInformationByHandleEx,
    .ReadFile = ::ReadFile,
    .WriteFile = ::WriteFile,
    .SetFileInformationByHandle = ::SetFileInformationByHandle,
    .FlushFileBuffers = ::FlushFileBuffers,
    .SetFileAttributesA = ::SetFileAttributesA,
    .MoveFileExA = ::MoveFileExA,
    .DeleteFileA = ::DeleteFileA,
    .CreateDirectoryA = ::CreateDirectoryA,
    .GetTempFileNameA = ::GetTempFileNameA,
    .FindFirstFileA = ::FindFirstFileA,
    .FindNextFileA = ::FindNextFileA,
    .FindClose = ::FindClose,
    .LockFileEx = ::LockFileEx,
    .UnlockFileEx = ::UnlockFileEx,
};

TSysCalls Sys = kRealSysCalls;

}  // namespace platform::win32
