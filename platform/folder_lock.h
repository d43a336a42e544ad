#pragma once
// An exclusive lock on a folder, across threads and processes: the import runs of every
// program that works on a site take it before they touch a folder's documents and data
// files. It adds no file to the folder, and it dies with the process that holds it.
//
// Thread safety: one TFolderLock is used by one thread at a time. Two TFolderLocks on the
// same folder exclude each other, also within one process.

#include <string>

namespace platform {

class TFolderLock {
public:
  TFolderLock() noexcept = default;
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;
  ~TFolderLock();

  // Takes the lock on folder dir ("" is the current directory) without waiting.
  // Returns kErrNone, kErrSharingViolation when another holder has it, or another kErr*
  // number (platform/error.h) when the folder cannot be opened.
  int TryLock(const std::string& dir);
  void Unlock() noexcept;
  bool Held() const noexcept { return FHandle >= 0; }

private:
  int FHandle = -1;
};

}  // namespace platform
