// POSIX backend of platform/file_mode.h.
#include "platform/file_mode.h"
#include "platform/posix/syscalls.h"

#include <sys/stat.h>

namespace platform {
using posix::Sys;

// A failed stat also gives false; mode 0620 gives true, 0644 false, since the owner's bit is
// ignored.
bool WritableByGroupOrOthers(const std::string& path) {
  struct stat st {};
  if (Sys.Stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace platform
