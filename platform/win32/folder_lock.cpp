// Windows backend of platform/folder_lock.h: a handle on the folder itself, opened with
// the sharing modes doing the exclusion. The holder asks for the right to add files and
// shares reading and deleting but not that right, so a second holder (which asks for it
// too) gets error 32, while everything else goes on: searching the folder opens it for
// listing only, files are created and deleted in it without opening it, and the folder
// may even be renamed. The handle, and with it the lock, dies with its process. No file
// is added to the folder.
#include "platform/folder_lock.h"

#include "platform/file.h"
#include "platform/win32/error.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/wide_path.h"

namespace platform {

using win32::HandleToInt;
using win32::IntToHandle;
using win32::Sys;

TFolderLock::~TFolderLock() { Unlock(); }

int TFolderLock::TryLock(const std::string& dir) {
  Unlock();
  HANDLE handle = Sys.CreateFileW(win32::LongPath(dir).c_str(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A file where the folder should be is no folder.
    if (error == ERROR_DIRECTORY) return kErrPathNotFound;
    const int mapped = win32::MapFileError(error);
    return mapped == kErrFileNotFound ? kErrPathNotFound : mapped;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Sys.GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    Sys.CloseHandle(handle);
    return kErrPathNotFound;
  }
  FHandle = HandleToInt(handle);
  return kErrNone;
}

void TFolderLock::Unlock() noexcept {
  if (FHandle >= 0) {
    Sys.CloseHandle(IntToHandle(FHandle));
    FHandle = -1;
  }
}

}  // namespace platform
