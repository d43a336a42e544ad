// POSIX backend of platform/file.h.
//
// Sharing modes are kept as open-file-description (OFD) locks on four reserved bytes far
// past any data: every handle holds a read lock on the bytes that describe it ("denies
// read", "denies write", "has write", "has read"; in this order, so that what the modes
// in use hold and check is mostly one contiguous range). An open asks F_OFD_GETLK whether another description
// holds a byte that conflicts with it, then takes its own. The check and the take run
// under an exclusive flock() on the new description, which works whatever the open mode
// (OFD write locks would need a writable descriptor) and serialises openers of the same
// file across threads and processes. All of these locks belong to the description, so
// they vanish when it is closed, also when the process dies. A read-and-close (ReadOnce)
// keeps the guard until its close instead of taking rights: nobody can open meanwhile.
// Every file-system call goes through the table Sys (platform/posix/syscalls.h).
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/posix/error_number.h"
#include "platform/posix/stamp.h"
#include "platform/posix/syscalls.h"

namespace platform {

using posix::Sys;

namespace {

constexpr off_t kLockBase = off_t{0x7FFF'FFFF'0000'0000};
constexpr unsigned kDeniesRead = 1u << 0;
constexpr unsigned kDeniesWrite = 1u << 1;
constexpr unsigned kHasWrite = 1u << 2;
constexpr unsigned kHasRead = 1u << 3;
constexpr unsigned kAllBytes = kDeniesRead | kDeniesWrite | kHasWrite | kHasRead;
// The content lock's byte, apart from the sharing bytes.
constexpr off_t kContentLock = kLockBase + 16;

bool ParentExists(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return Sys.Stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int MapErrno(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
      return ParentExists(path) ? kErrFileNotFound : kErrPathNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    default:
      return posix::ErrorNumber(err);
  }
}

// Calls fn(start, length) for each run of consecutive set bits of mask, until fn
// returns false.
template <typename Fn>
void ForEachRun(unsigned mask, Fn fn) {
  for (off_t bit = 0; bit < 4;) {
    if ((mask & (1u << bit)) == 0) {
      ++bit;
      continue;
    }
    off_t end = bit;
    while (end < 4 && (mask & (1u << end)) != 0) ++end;
    if (!fn(kLockBase + bit, end - bit)) return;
    bit = end;
  }
}

// True when another open file description holds a lock on any byte in mask.
bool HeldElsewhere(int fd, unsigned mask, bool& failed) {
  bool held = false;
  ForEachRun(mask, [&](off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (Sys.FcntlLock(fd, F_OFD_GETLK, &fl) != 0) {
      failed = true;
      return false;
    }
    held = fl.l_type != F_UNLCK;
    return !held;
  });
  return held;
}

bool Hold(int fd, unsigned mask) {
  bool ok = true;
  ForEachRun(mask, [&](off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    ok = Sys.FcntlLock(fd, F_OFD_SETLK, &fl) == 0;
    return ok;
  });
  return ok;
}

// The bytes a handle holds.
unsigned RightsOf(TAccess access, TShare share) {
  // No handle can join one that shares nothing, so its bytes say nothing to anyone but
  // "something is open": it holds them all, in one range.
  if (share == TShare::None) return kAllBytes;
  unsigned rights = kHasRead;
  if (access == TAccess::ReadWrite) rights |= kHasWrite;
  if (share == TShare::None) rights |= kDeniesRead;
  if (share != TShare::ReadWrite) rights |= kDeniesWrite;
  return rights;
}

// The bytes other handles may hold that exclude a new handle.
// truncates: emptying an existing file is a write, so it is refused while another
// handle denies writing, whatever access the new handle asks for.
unsigned ConflictsOf(TAccess access, TShare share, bool truncates) {
  const bool hasWrite = access == TAccess::ReadWrite;
  const bool deniesRead = share == TShare::None;
  const bool deniesWrite = share != TShare::ReadWrite;
  // Every handle reads, so every other handle's "denies read" conflicts.
  unsigned conflicts = kDeniesRead;
  if (hasWrite || truncates) conflicts |= kDeniesWrite;
  if (deniesWrite) conflicts |= kHasWrite;
  // Every handle holds "has read", so denying reading conflicts with any handle at all:
  // asking for every byte is the same check in one call.
  if (deniesRead) conflicts = kAllBytes;
  return conflicts;
}

// The guard: while a description holds it, no other open of the file can check and take.
bool TakeGuard(int fd) {
  while (Sys.Flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Checks the new handle against all others and takes its rights. kErrNone on success.
int CheckAndTake(int fd, TAccess access, TShare share, bool truncates) {
  const unsigned conflicts = ConflictsOf(access, share, truncates);
  const unsigned rights = RightsOf(access, share);

  if (!TakeGuard(fd)) return kErrGeneric;
  bool failed = false;
  const bool conflict = HeldElsewhere(fd, conflicts, failed);
  int result = kErrNone;
  if (failed) {
    result = kErrGeneric;
  } else if (conflict) {
    result = kErrSharingViolation;
  } else if (!Hold(fd, rights)) {
    result = kErrGeneric;
  }
  Sys.Flock(fd, LOCK_UN);
  return result;
}

[[noreturn]] void RaiseIo(const char* what, int err) { throw TIoError(what, std::strerror(err), MapErrno(err, {})); }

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

int TFile::ShareMore(TShare share) {
  auto rank = [](TShare s) { return s == TShare::None ? 0 : s == TShare::Read ? 1 : 2; };
  if (FHandle < 0) return kErrInvalidHandle;
  if (rank(share) < rank(FShare)) return kErrInvalidParameter;
  // Dropping bytes only lifts restrictions on others: no check is needed.
  const unsigned dropped = RightsOf(FAccess, FShare) & ~RightsOf(FAccess, share);
  bool ok = true;
  int err = 0;
  ForEachRun(dropped, [&](off_t start, off_t length) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    ok = Sys.FcntlLock(FHandle, F_OFD_SETLK, &fl) == 0;
    if (!ok) err = errno;
    return ok;
  });
  if (!ok) return posix::ErrorNumber(err);
  FShare = share;
  return kErrNone;
}

TFile::~TFile() { Close(); }

int TFile::LockContent(bool exclusive) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kContentLock;
  fl.l_len = 1;
  while (Sys.FcntlLock(FHandle, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return posix::ErrorNumber(errno);
  }
  return kErrNone;
}

void TFile::UnlockContent() noexcept {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kContentLock;
  fl.l_len = 1;
  Sys.FcntlLock(FHandle, F_OFD_SETLK, &fl);
}

int TFile::Open(const std::string& path, TAccess access, TShare share, TDisposition disposition, TFile& out) {
  out.Close();
  const bool create = disposition == TDisposition::CreateAlways;
  const bool createNew = disposition == TDisposition::CreateNew;
  // Create-always needs a writable descriptor to empty the file, whatever the access.
  int flags = O_CLOEXEC | (access == TAccess::ReadWrite || create ? O_RDWR : O_RDONLY);
  // Never O_TRUNC here: an existing file may be held by a handle that denies writing.
  if (create) flags |= O_CREAT;
  if (createNew) flags |= O_CREAT | O_EXCL;
  // O_NONBLOCK so that a FIFO in a file's place cannot hang the open; it is refused below.
  flags |= O_NONBLOCK;
  int fd;
  do {
    fd = Sys.Open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return createNew && errno == EEXIST ? kErrFileExists : MapErrno(errno, path);

  struct stat st {};
  // Only regular files are files here: a directory, FIFO or device is refused.
  // O_NONBLOCK stays set: it does not change reads and writes of a regular file.
  if (Sys.Fstat(fd, &st) != 0) {
    const int err = MapErrno(errno, path);
    Sys.Close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    Sys.Close(fd);
    return kErrAccessDenied;
  }
  if (int err = CheckAndTake(fd, access, share, create && st.st_size != 0); err != kErrNone) {
    Sys.Close(fd);
    return err;
  }
  if (create && st.st_size != 0 && Sys.Ftruncate(fd, 0) != 0) {
    int err = MapErrno(errno, path);
    Sys.Close(fd);
    return err;
  }
  out.FHandle = fd;
  out.FAccess = access;
  out.FShare = share;
  out.FSizeAtOpen = create ? 0 : static_cast<std::uint64_t>(st.st_size);
  return kErrNone;
}

int TFile::ReadOnce(const std::string& path, TShare share, std::uint64_t offset, void* buffer, std::size_t count,
                    std::size_t& got) {
  got = 0;
  TFile file;
  int fd;
  do {
    fd = Sys.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return MapErrno(errno, path);
  file.FHandle = fd;  // closed on every way out
  struct stat st {};
  if (Sys.Fstat(fd, &st) != 0) return MapErrno(errno, path);
  if (!S_ISREG(st.st_mode)) return kErrAccessDenied;
  // The guard is held until the close: no other open can complete meanwhile, so this
  // handle needs no rights of its own for others to see.
  if (!TakeGuard(fd)) return kErrGeneric;
  bool failed = false;
  if (HeldElsewhere(fd, ConflictsOf(TAccess::Read, share, false), failed)) return kErrSharingViolation;
  if (failed) return kErrGeneric;
  got = file.ReadAt(offset, buffer, count);
  return kErrNone;
}

std::uint64_t TFile::Size() const {
  struct stat st {};
  if (Sys.Fstat(FHandle, &st) != 0) RaiseIo("size", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

TFileStamp TFile::Stamp() const {
  struct stat st {};
  if (Sys.Fstat(FHandle, &st) != 0) RaiseIo("stat", errno);
  return posix::StampOf(st);
}

std::size_t TFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = Sys.Pread(FHandle, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIo("read", errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t TFile::ReadAtSpread(std::uint64_t offset, void* buffer, std::size_t count, std::size_t pieceSize,
                                std::size_t stride) const {
  auto* base = static_cast<char*>(buffer);
  std::size_t done = 0;
  iovec pieces[64];
  while (done < count) {
    // The pieces still to fill, from the first one not yet complete.
    int n = 0;
    for (std::size_t at = done; at < count && n < 64; ++n) {
      const std::size_t piece = at / pieceSize;
      const std::size_t within = at % pieceSize;
      const std::size_t length = std::min(pieceSize - within, count - at);
      pieces[n].iov_base = base + piece * stride + within;
      pieces[n].iov_len = length;
      at += length;
    }
    ssize_t got = Sys.Preadv(FHandle, pieces, n, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseIo("read", errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void TFile::WriteAt(std::uint64_t offset, const void* buffer, std::size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = Sys.Pwrite(FHandle, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIo("write", errno);
    }
    if (n == 0) RaiseIo("write", ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

void TFile::Append(const void* buffer, std::size_t count) { WriteAt(Size(), buffer, count); }

void TFile::Truncate(std::uint64_t length) {
  while (Sys.Ftruncate(FHandle, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) RaiseIo("truncate", errno);
  }
}

void TFile::Sync() {
  while (Sys.Fdatasync(FHandle) != 0) {
    if (errno != EINTR) RaiseIo("sync", errno);
  }
}

void TFile::StartWriteback(std::uint64_t offset, std::uint64_t count) noexcept {
  if (FHandle >= 0) {
    Sys.SyncFileRange(FHandle, static_cast<off_t>(offset), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
  }
}

void TFile::Close() noexcept {
  if (FHandle >= 0) {
    Sys.Close(FHandle);
    FHandle = -1;
  }
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return Sys.Stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return Sys.Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int MakeDirectory(const std::string& path) {
  if (Sys.Mkdir(path.c_str(), 0777) == 0) return kErrNone;
  return errno == EEXIST ? kErrFileExists : posix::ErrorNumber(errno);
}

int DeleteFile(const std::string& path) {
  struct stat st {};
  if (Sys.Lstat(path.c_str(), &st) == 0) {
    // A directory is no file, and a file with no write bit is read-only: Windows
    // refuses to delete either, whatever the caller's rights.
    if (S_ISDIR(st.st_mode)) return kErrAccessDenied;
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return kErrAccessDenied;
  }
  // A file that any handle holds open cannot be deleted (no sharing mode here admits it).
  // The check and the unlink run under the same guard as an open's check-and-take.
  int fd;
  do {
    fd = Sys.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    while (Sys.Flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool failed = false;
    // Every open handle holds "has read".
    if (HeldElsewhere(fd, kHasRead, failed)) {
      Sys.Close(fd);
      return kErrSharingViolation;
    }
    int rc = Sys.Unlink(path.c_str());
    int err = errno;
    Sys.Close(fd);
    return rc == 0 ? kErrNone : MapErrno(err, path);
  }
  if (Sys.Unlink(path.c_str()) != 0) return MapErrno(errno, path);
  return kErrNone;
}

}  // namespace platform
