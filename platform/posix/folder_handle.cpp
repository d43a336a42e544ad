// POSIX backend of platform/folder_handle.h.
#include "platform/folder_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/posix/stamp.h"
#include "platform/posix/syscalls.h"

namespace platform {

using posix::Sys;

// The old handle is closed first, so a failed open leaves the object closed.
int TFolderHandle::Open(const std::string& path) {
  Close();
  int fd;
  do {
    // An empty path means the current directory; with O_DIRECTORY a non-directory fails with
    // ENOTDIR.
    fd = Sys.Open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kErrPathNotFound : kErrGeneric;
  FHandle = fd;
  return kErrNone;
}

void TFolderHandle::Close() noexcept {
  if (FHandle == kClosed) return;
  Sys.Close(static_cast<int>(FHandle));
  FHandle = kClosed;
}

// Asks the descriptor, so a folder renamed since Open is still the one examined; on false, stamp
// is left untouched.
bool TFolderHandle::Stamp(TFileStamp& stamp) const {
  if (FHandle == kClosed) return false;
  struct stat st {};
  if (Sys.Fstat(static_cast<int>(FHandle), &st) != 0) return false;
  stamp = posix::StampOf(st);
  return true;
}

}  // namespace platform
