// Windows backend of platform/folder_handle.h.
#include "platform/folder_handle.h"

#include "platform/error.h"
#include "platform/win32/error.h"
#include "platform/win32/stamp.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/wide_path.h"

namespace platform {

using win32::Sys;

int TFolderHandle::Open(const std::string& path) {
  Close();
  // Attributes only, shared with everyone (delete too): the folder stays free to change,
  // be renamed or removed. A folder opens only with backup semantics.
  HANDLE handle = Sys.CreateFileW(win32::LongPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return win32::MapFileError(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Sys.GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    Sys.CloseHandle(handle);
    return kErrPathNotFound;
  }
  FHandle = reinterpret_cast<std::intptr_t>(handle);
  return kErrNone;
}

void TFolderHandle::Close() noexcept {
  if (FHandle == kClosed) return;
  Sys.CloseHandle(reinterpret_cast<HANDLE>(FHandle));
  FHandle = kClosed;
}

bool TFolderHandle::Stamp(TFileStamp& stamp) const {
  if (FHandle == kClosed) return false;
  return win32::ReadStamp(reinterpret_cast<HANDLE>(FHandle), stamp);
}

}  // namespace platform
