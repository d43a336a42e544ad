// Windows backend of platform/durable.h.
#include "platform/durable.h"

#include "platform/file.h"
#include "platform/win32/error.h"
#include "platform/win32/stamp.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/wide_path.h"

namespace platform {

using win32::Sys;

namespace {

// A handle on a file or folder that reads nothing and so takes part in no sharing check.
HANDLE OpenForQuery(const std::string& path) {
  return Sys.CreateFileW(win32::LongPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// FILETIME counts 100 ns steps since 1601; the stamp counts nanoseconds since 1970.
std::int64_t Nanoseconds(std::int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

}  // namespace

int SyncDirectory(const std::string& dir) {
  // Nothing to flush: NTFS writes a folder's entries through its own log, and Windows
  // gives a program no call that forces one folder's entries out (FlushFileBuffers on a
  // folder needs write access to it and is refused on most systems). What stays is the
  // check that the folder is there, so that the caller hears of a missing one.
  HANDLE handle = OpenForQuery(dir);
  if (handle == INVALID_HANDLE_VALUE) return win32::MapFileError(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool isFolder =
      Sys.GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  Sys.CloseHandle(handle);
  return isFolder ? kErrNone : kErrPathNotFound;
}

namespace win32 {

bool ReadStamp(HANDLE handle, TFileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!Sys.GetFileInformationByHandle(handle, &info) ||
      !Sys.GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return false;
  stamp.Device = info.dwVolumeSerialNumber;
  stamp.Inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.Size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.ModifiedNs = Nanoseconds(basic.LastWriteTime.QuadPart);
  stamp.ChangedNs = Nanoseconds(basic.ChangeTime.QuadPart);
  return true;
}

}  // namespace win32

bool GetFileStamp(const std::string& path, TFileStamp& stamp) {
  HANDLE handle = OpenForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool ok = win32::ReadStamp(handle, stamp);
  Sys.CloseHandle(handle);
  return ok;
}

}  // namespace platform
