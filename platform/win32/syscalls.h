#pragma once
// The Windows backend's one door to the file system: every file-system call of
// platform/win32 goes through the table Sys, never to the system directly. Sys starts out
// holding the real calls (kRealSysCalls), so in a program it costs one indirect call and
// nothing else. Tests swap in hooks through platform/fault_injection.h to fail chosen
// calls or to model a power cut; nothing else writes Sys.
//
// Each entry has the Windows API's own contract (return value and GetLastError).
// How the entries count as the call kinds of platform/fault_injection.h:
//   CreateFileW, ReOpenFile          Open, or Create when the disposition may create
//   CloseHandle                      Close
//   GetFileAttributesExW             Stat (also where the POSIX backend uses lstat)
//   GetFileInformationByHandle(Ex)   Fstat (also GetFileType, which the table does not hold)
//   ReadFile                         Pread
//   WriteFile                        Pwrite
//   SetFileInformationByHandle       Ftruncate (the end-of-file class is the only one used)
//   FlushFileBuffers                 Fdatasync on a file, Fsync on a directory handle
//   SetFileAttributesW               Fchmod (the read-only attribute is Windows' write bit)
//   MoveFileExW                      Rename
//   DeleteFileW                      Unlink
//   CreateDirectoryW                 Mkdir
//   GetTempFileNameW                 Mkstemp
//   FindFirstFileW / FindNextFileW / FindClose   Opendir / Readdir / Closedir
//   LockFileEx, UnlockFileEx         FcntlLock (Flock and Access have no Windows call here)
//
// Paths reach these calls as platform/win32/wide_path.h's LongPath makes them: wide, whole
// and with the \\?\ prefix, so that no path is too long for the system.
//
// Thread safety: calls through Sys are as safe as the calls themselves. Sys is written
// only by the fault-injection API, while no other thread makes file calls.

#include <windows.h>

// windows.h names the ANSI and wide forms of its calls by macros, which would rename the
// platform headers' own functions of the same name.
#undef DeleteFile

namespace platform::win32 {

struct TSysCalls {
  HANDLE(WINAPI* CreateFileW)
  (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
   HANDLE templateFile);
  HANDLE(WINAPI* ReOpenFile)(HANDLE original, DWORD access, DWORD share, DWORD flags);
  BOOL(WINAPI* CloseHandle)(HANDLE handle);
  BOOL(WINAPI* GetFileAttributesExW)(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
  BOOL(WINAPI* GetFileInformationByHandle)(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info);
  BOOL(WINAPI* GetFileInformationByHandleEx)
  (HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size);
  BOOL(WINAPI* ReadFile)(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED overlapped);
  BOOL(WINAPI* WriteFile)(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
  BOOL(WINAPI* SetFileInformationByHandle)(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size);
  BOOL(WINAPI* FlushFileBuffers)(HANDLE handle);
  BOOL(WINAPI* SetFileAttributesW)(LPCWSTR path, DWORD attributes);
  BOOL(WINAPI* MoveFileExW)(LPCWSTR from, LPCWSTR to, DWORD flags);
  BOOL(WINAPI* DeleteFileW)(LPCWSTR path);
  BOOL(WINAPI* CreateDirectoryW)(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
  UINT(WINAPI* GetTempFileNameW)(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out);
  HANDLE(WINAPI* FindFirstFileW)(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
  BOOL(WINAPI* FindNextFileW)(HANDLE search, LPWIN32_FIND_DATAW data);
  BOOL(WINAPI* FindClose)(HANDLE search);
  BOOL(WINAPI* LockFileEx)
  (HANDLE handle, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped);
  BOOL(WINAPI* UnlockFileEx)(HANDLE handle, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped);
};

// The system's own calls.
extern const TSysCalls kRealSysCalls;
// The table the backend calls through.
extern TSysCalls Sys;

// Handles are kept in the int fields the platform headers declare. Windows documents that
// only the low 32 bits of a kernel handle are significant (so that 32- and 64-bit
// processes can share them) and that sign-extending them back is safe; real handles
// are small positive multiples of four, and INVALID_HANDLE_VALUE becomes -1.
inline int HandleToInt(HANDLE handle) noexcept { return static_cast<int>(reinterpret_cast<INT_PTR>(handle)); }
inline HANDLE IntToHandle(int value) noexcept { return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(value)); }

}  // namespace platform::win32
