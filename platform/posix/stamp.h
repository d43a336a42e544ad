#pragma once
// A file's stamp from what stat gives: one conversion for a path's stamp and an open
// handle's.
#include <sys/stat.h>

#include <cstdint>

#include "platform/durable.h"

namespace platform::posix {

inline TFileStamp StampOf(const struct stat& st) {
  TFileStamp stamp;
  stamp.Device = static_cast<std::uint64_t>(st.st_dev);
  stamp.Inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.Size = static_cast<std::uint64_t>(st.st_size);
  stamp.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ChangedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

}  // namespace platform::posix
