#pragma once
// What it takes to know that data reached the disk, and that a file is still the one
// that was read.
//
// Thread safety: free functions, safe from any thread.

#include <cstdint>
#include <string>

namespace platform {

// Makes the directory's entries (a file created in it) durable. Returns kErrNone or a
// kErr* number (platform/error.h). On Windows it only checks that the folder is there:
// NTFS logs its entries itself, and a program has no call that flushes one folder.
int SyncDirectory(const std::string& dir);

// Identity and state of a file: two equal stamps mean the file was not replaced or
// written in between (as far as the file system tells).
struct TFileStamp {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  std::int64_t ChangedNs = 0;
  bool operator==(const TFileStamp&) const = default;
};
// False when path does not exist.
bool GetFileStamp(const std::string& path, TFileStamp& stamp);

}  // namespace platform
