// Windows backend of platform/file.h: the system's own sharing modes.
//
// Access and sharing map straight onto CreateFileW's access and share flags, so the
// system does the check and the taking of rights as one step, between threads and
// processes alike, and drops them with the handle. No handle ever shares deleting, so a
// file held open cannot be deleted or renamed away (error 32, as the header promises).
// The content lock is LockFileEx on one reserved byte far past any data, the same offset
// the POSIX backend uses: Windows' byte-range locks are mandatory, so the byte must lie
// where no read or write ever goes.
// Every file-system call goes through the table Sys (platform/win32/syscalls.h).
#include "platform/file.h"

#include <algorithm>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/stamp.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/wide_path.h"

namespace platform {

using win32::HandleToInt;
using win32::IntToHandle;
using win32::Sys;

namespace {

constexpr std::uint64_t kContentLock = 0x7FFF'FFFF'0000'0010ull;

DWORD ShareFlags(TShare share) {
  switch (share) {
    case TShare::None:
      return 0;
    case TShare::Read:
      return FILE_SHARE_READ;
    case TShare::ReadWrite:
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  return 0;
}

[[noreturn]] void RaiseIo(const char* what, DWORD error) {
  throw TIoError(what, win32::SystemMessage(error), win32::MapFileError(error));
}

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Only files on a disk are files here: a console, pipe or device is refused.
bool IsDiskFile(HANDLE handle) { return ::GetFileType(handle) == FILE_TYPE_DISK; }

bool SizeOf(HANDLE handle, std::uint64_t& size) {
  FILE_STANDARD_INFO info{};
  if (!Sys.GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info)) return false;
  size = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
  return true;
}

}  // namespace

TFile::TFile(TFile&& other) noexcept
    : FHandle(other.FHandle), FAccess(other.FAccess), FShare(other.FShare), FSizeAtOpen(other.FSizeAtOpen) {
  other.FHandle = -1;
}

TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    Close();
    FHandle = other.FHandle;
    FAccess = other.FAccess;
    FShare = other.FShare;
    FSizeAtOpen = other.FSizeAtOpen;
    other.FHandle = -1;
  }
  return *this;
}

TFile::~TFile() { Close(); }

int TFile::Open(const std::string& path, TAccess access, TShare share, TDisposition disposition, TFile& out) {
  out.Close();
  // Create-always empties the file, which is a write: it asks for write access too, so
  // that a handle denying writing keeps the file intact (error 32). Unlike the POSIX
  // backend, such a handle then also counts as a writer for later opens.
  DWORD rights = GENERIC_READ;
  if (access == TAccess::ReadWrite || disposition == TDisposition::CreateAlways) rights |= GENERIC_WRITE;
  const DWORD how = disposition == TDisposition::OpenExisting ? OPEN_EXISTING
                    : disposition == TDisposition::CreateNew  ? CREATE_NEW
                                                              : CREATE_ALWAYS;
  HANDLE handle = Sys.CreateFileW(win32::LongPath(path).c_str(), rights, ShareFlags(share), nullptr, how,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return win32::MapFileError(::GetLastError());
  if (!IsDiskFile(handle)) {
    Sys.CloseHandle(handle);
    return kErrAccessDenied;
  }
  std::uint64_t size = 0;
  if (!SizeOf(handle, size)) {
    const DWORD error = ::GetLastError();
    Sys.CloseHandle(handle);
    return win32::MapFileError(error);
  }
  out.FHandle = HandleToInt(handle);
  out.FAccess = access;
  out.FShare = share;
  out.FSizeAtOpen = size;
  return kErrNone;
}

int TFile::ReadOnce(const std::string& path, TShare share, std::uint64_t offset, void* buffer, std::size_t count,
                    std::size_t& got) {
  got = 0;
  // A real handle with its sharing stands for the whole read: others see it at once.
  TFile file;
  if (int err = Open(path, TAccess::Read, share, TDisposition::OpenExisting, file); err != kErrNone) return err;
  got = file.ReadAt(offset, buffer, count);
  return kErrNone;
}

int TFile::ShareMore(TShare share) {
  auto rank = [](TShare s) { return s == TShare::None ? 0 : s == TShare::Read ? 1 : 2; };
  if (FHandle < 0) return kErrInvalidHandle;
  if (rank(share) < rank(FShare)) return kErrInvalidParameter;
  if (share == FShare) return kErrNone;
  // Windows checks a new handle against this one too, so the wider handle cannot be
  // taken while this one denies its own access. A bridge handle with the new sharing
  // that only reads holds the file while this one closes; the wider handle is then taken
  // from the bridge. Meanwhile a handle that the bridge admits but the final handle would
  // not (one that denies writing, when this handle writes) can slip in: then ShareMore
  // fails with kErrSharingViolation and the handle is left reading only. A handle that
  // shares nothing cannot even have a reading bridge: the bridge holds no rights, so
  // for that one moment anyone may open the file.
  HANDLE old = IntToHandle(FHandle);
  HANDLE bridge = Sys.ReOpenFile(old, GENERIC_READ, ShareFlags(share), 0);
  if (bridge == INVALID_HANDLE_VALUE) bridge = Sys.ReOpenFile(old, FILE_READ_ATTRIBUTES, ShareFlags(share), 0);
  if (bridge == INVALID_HANDLE_VALUE) return win32::MapFileError(::GetLastError());
  Sys.CloseHandle(old);
  const DWORD rights = GENERIC_READ | (FAccess == TAccess::ReadWrite ? GENERIC_WRITE : 0);
  HANDLE wider = Sys.ReOpenFile(bridge, rights, ShareFlags(share), 0);
  if (wider == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    FHandle = HandleToInt(bridge);
    FAccess = TAccess::Read;
    FShare = share;
    return win32::MapFileError(error);
  }
  Sys.CloseHandle(bridge);
  FHandle = HandleToInt(wider);
  FShare = share;
  return kErrNone;
}

int TFile::LockContent(bool exclusive) {
  OVERLAPPED at = At(kContentLock);
  if (!Sys.LockFileEx(IntToHandle(FHandle), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at))
    return win32::MapFileError(::GetLastError());
  return kErrNone;
}

void TFile::UnlockContent() noexcept {
  OVERLAPPED at = At(kContentLock);
  Sys.UnlockFileEx(IntToHandle(FHandle), 0, 1, 0, &at);
}

std::uint64_t TFile::Size() const {
  std::uint64_t size = 0;
  if (!SizeOf(IntToHandle(FHandle), size)) RaiseIo("size", ::GetLastError());
  return size;
}

TFileStamp TFile::Stamp() const {
  TFileStamp stamp;
  if (!win32::ReadStamp(IntToHandle(FHandle), stamp)) RaiseIo("stat", ::GetLastError());
  return stamp;
}

std::size_t TFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
    OVERLAPPED at = At(offset + done);
    DWORD got = 0;
    if (!Sys.ReadFile(IntToHandle(FHandle), p + done, chunk, &got, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      RaiseIo("read", error);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::size_t TFile::ReadAtSpread(std::uint64_t offset, void* buffer, std::size_t count, std::size_t pieceSize,
                                std::size_t stride) const {
  // Windows has no positional scatter read for buffered handles: one read per piece.
  auto* base = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t piece = done / pieceSize;
    const std::size_t within = done % pieceSize;
    const std::size_t length = std::min(pieceSize - within, count - done);
    const std::size_t got = ReadAt(offset + done, base + piece * stride + within, length);
    done += got;
    if (got < length) break;
  }
  return done;
}

void TFile::WriteAt(std::uint64_t offset, const void* buffer, std::size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
    OVERLAPPED at = At(offset + done);
    DWORD written = 0;
    if (!Sys.WriteFile(IntToHandle(FHandle), p + done, chunk, &written, &at)) RaiseIo("write", ::GetLastError());
    if (written == 0) RaiseIo("write", ERROR_DISK_FULL);
    done += written;
  }
}

void TFile::Append(const void* buffer, std::size_t count) { WriteAt(Size(), buffer, count); }

void TFile::Truncate(std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!Sys.SetFileInformationByHandle(IntToHandle(FHandle), FileEndOfFileInfo, &end, sizeof end))
    RaiseIo("truncate", ::GetLastError());
}

void TFile::Sync() {
  if (!Sys.FlushFileBuffers(IntToHandle(FHandle))) RaiseIo("sync", ::GetLastError());
}

void TFile::StartWriteback(std::uint64_t, std::uint64_t) noexcept {}

void TFile::Close() noexcept {
  if (FHandle >= 0) {
    Sys.CloseHandle(IntToHandle(FHandle));
    FHandle = -1;
  }
}

namespace {
bool Attributes(const std::string& path, DWORD& attributes) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!Sys.GetFileAttributesExW(win32::LongPath(path).c_str(), GetFileExInfoStandard, &data)) return false;
  attributes = data.dwFileAttributes;
  return true;
}
}  // namespace

bool FileExists(const std::string& path) {
  DWORD attributes = 0;
  return Attributes(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
  DWORD attributes = 0;
  return Attributes(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int MakeDirectory(const std::string& path) {
  if (Sys.CreateDirectoryW(win32::LongPath(path).c_str(), nullptr)) return kErrNone;
  return win32::MapFileError(::GetLastError());
}

int DeleteFile(const std::string& path) {
  // The system refuses a read-only file, a directory and a file that a handle holds open
  // (none shares deleting) by itself, with the numbers the header names.
  if (!Sys.DeleteFileW(win32::LongPath(path).c_str())) return win32::MapFileError(::GetLastError());
  return kErrNone;
}

}  // namespace platform
