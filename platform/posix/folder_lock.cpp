// POSIX backend of platform/folder_lock.h: flock() on the folder's own descriptor. The
// lock belongs to the open file description, so two descriptors of one process exclude
// each other as two processes do, and it vanishes when the process dies.
#include "platform/folder_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file.h"

namespace platform {

TFolderLock::~TFolderLock() { Unlock(); }

int TFolderLock::TryLock(const std::string& dir) {
  Unlock();
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return kErrPathNotFound;
      case EACCES:
      case EPERM:
        return kErrAccessDenied;
      default:
        return kErrGeneric;
    }
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? kErrSharingViolation : kErrGeneric;
  }
  FHandle = fd;
  return kErrNone;
}

void TFolderLock::Unlock() noexcept {
  if (FHandle >= 0) {
    ::close(FHandle);
    FHandle = -1;
  }
}

}  // namespace platform
