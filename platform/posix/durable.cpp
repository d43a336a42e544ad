// POSIX backend of platform/durable.h.
#include "platform/durable.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/posix/stamp.h"
#include "platform/posix/syscalls.h"

namespace platform {

using posix::Sys;

// A folder's own fsync makes its entries durable, such as a name just created or renamed in it.
// O_DIRECTORY refuses anything but a folder, which gives kErrGeneric.
int SyncDirectory(const std::string& dir) {
  int fd;
  do {
    fd = Sys.Open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? kErrPathNotFound : kErrGeneric;
  int rc;
  do {
    rc = Sys.Fsync(fd);
  } while (rc != 0 && errno == EINTR);
  Sys.Close(fd);
  return rc == 0 ? kErrNone : kErrGeneric;
}

bool GetFileStamp(const std::string& path, TFileStamp& stamp) {
  struct stat st {};
  // Lstat stamps a symbolic link itself, not its target; on failure stamp keeps its old value.
  if (Sys.Lstat(path.c_str(), &st) != 0) return false;
  stamp = posix::StampOf(st);
  return true;
}

}  // namespace platform
