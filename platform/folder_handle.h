#pragma once
// A folder held open, whose stamp tells cheaply whether its entries changed: the file
// system moves a folder's modification time with every entry made, removed or renamed in
// it. For a reader that would otherwise look a name up in the folder on every request.
// The handle keeps the folder it opened: one renamed away and made anew under its name is
// another folder (compare its stamp's identity with GetFileStamp of the path).
//
// Thread safety: one handle is used by one thread.

#include <cstdint>
#include <string>

#include "platform/durable.h"

namespace platform {

class TFolderHandle {
public:
  TFolderHandle() = default;
  ~TFolderHandle() { Close(); }
  TFolderHandle(const TFolderHandle&) = delete;
  TFolderHandle& operator=(const TFolderHandle&) = delete;

  // Opens the folder at path; kErrNone, kErrPathNotFound when there is no folder there,
  // or another kErr* number of platform/error.h. Holding it open hinders no one: the folder
  // can still be renamed or removed.
  int Open(const std::string& path);
  bool IsOpen() const noexcept { return FHandle != kClosed; }
  void Close() noexcept;
  // The open folder's stamp; false when it cannot be asked (or nothing is open).
  bool Stamp(TFileStamp& stamp) const;

private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t FHandle = kClosed;
};

}  // namespace platform
