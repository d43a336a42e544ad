#pragma once
// Files with Windows' access and sharing modes.
//
// Contract: a TFile is one open handle. Opening checks the access asked for against
// the sharing of every other open handle on the same file, and the sharing asked for
// against the access those handles have, exactly as Windows does: between
// handles of one process, between threads and between processes. The check and the
// taking of the new handle's rights are one atomic step. Rights vanish with the handle,
// also when its process dies.
//
// Errors from Open and DeleteFile are system error numbers of Windows
// (kErr* of platform/error.h), so that callers can report them the way the system always has.
// Reads and writes that fail raise TIoError.
//
// Thread safety: one TFile is used by one thread at a time; distinct TFiles are independent.
//
// On Windows (platform/win32) the system's own sharing modes do all of this, and they bind
// every program, not only those that open files through this layer. Two things differ
// there: a create-always handle also counts as a writer for later opens (emptying needs
// write access), and ShareMore cannot always widen without a gap (see there).

#include "platform/durable.h"
#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

enum class TAccess { Read, ReadWrite };
// What other handles may do while this one is open.
enum class TShare { None, Read, ReadWrite };
// CreateNew creates the file only when no file of that name exists (kErrFileExists
// otherwise), so that it can never empty a file that another process has just made.
enum class TDisposition { OpenExisting, CreateAlways, CreateNew };

// A read, write, size or sync that failed. what() is "operation: reason", Code() a kErr*
// number (platform/error.h) and Reason() the system's own words ("Is a directory").
class TIoError : public TPlatformError {
public:
  TIoError(const std::string& operation, std::string reason, int code)
      : TPlatformError(operation + ": " + reason, code), FReason(std::move(reason)) {}
  const std::string& Reason() const noexcept { return FReason; }

private:
  std::string FReason;
};

class TFile {
public:
  TFile() noexcept = default;
  TFile(TFile&& other) noexcept;
  TFile& operator=(TFile&& other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile();

  // Opens path into out (closing what out held). Returns kErrNone or a kErr* number.
  // CreateAlways creates the file, or empties an existing one once the sharing check
  // has passed; emptying counts as writing, so a file held by a handle that denies
  // writing is left untouched (kErrSharingViolation) even when access is Read.
  // Only regular files are opened: a directory, FIFO or device gives kErrAccessDenied.
  static int Open(const std::string& path, TAccess access, TShare share, TDisposition disposition, TFile& out);

  // Opens path for reading with the sharing given, reads up to count bytes at offset
  // into buffer (got: the bytes read, fewer only at the end) and closes it again: the
  // same as Open, ReadAt and Close, with no other open of the file completing in
  // between. Returns kErrNone or a kErr* number as Open does; a failed read raises TIoError.
  static int ReadOnce(const std::string& path, TShare share, std::uint64_t offset, void* buffer, std::size_t count,
                      std::size_t& got);

  // Lets other handles do more from now on: the same as closing this handle and opening
  // it again with the wider sharing, with no moment in between when another handle
  // could take the file. Sharing cannot narrow this way (that needs the open's check).
  // Returns kErrNone; kErrInvalidHandle when nothing is open, kErrInvalidParameter for a
  // narrower sharing, otherwise the system's error for the failed change. On Windows the
  // wider handle is taken through a bridge handle that only reads: a handle denying
  // writing can slip in meanwhile (then kErrSharingViolation, and this handle is left
  // reading only), and a handle that shares nothing has no bridge at all, so for a moment
  // anyone may open the file.
  int ShareMore(TShare share);

  // The content lock: a lock of our own beside the sharing modes, for a change that spans
  // many writes. Writers take it exclusive (their handle must have write access), readers
  // shared; LockContent waits until it is granted. It is released by UnlockContent or with
  // the handle, also when its process dies. Returns kErrNone or the system's error (a
  // kErr* number) for the lock refused.
  int LockContent(bool exclusive);
  void UnlockContent() noexcept;

  bool IsOpen() const noexcept { return FHandle >= 0; }
  std::uint64_t Size() const;
  // The open file's stamp (platform/durable.h), as GetFileStamp gives it for its path;
  // raises TIoError.
  TFileStamp Stamp() const;
  // The size the file had when this handle opened it (0 after create-always).
  std::uint64_t SizeAtOpen() const noexcept { return FSizeAtOpen; }
  // Reads up to count bytes at offset; returns the bytes read (fewer only at the end).
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const;
  // Reads up to count bytes at offset into pieces of pieceSize bytes that lie stride
  // bytes apart in buffer (the last piece may be shorter), in one call where the system
  // allows. Returns the bytes read (fewer only at the end).
  std::size_t ReadAtSpread(std::uint64_t offset, void* buffer, std::size_t count, std::size_t pieceSize,
                           std::size_t stride) const;
  // Writes all count bytes at offset, or raises TIoError.
  void WriteAt(std::uint64_t offset, const void* buffer, std::size_t count);
  // Writes all count bytes at the current end of the file.
  void Append(const void* buffer, std::size_t count);
  void Truncate(std::uint64_t length);
  // Data (not necessarily metadata) reaches the disk before this returns.
  void Sync();
  // Asks the system to start writing count bytes at offset to the disk now, without
  // waiting, so that a later Sync finds less to do. A hint: it makes nothing durable and
  // its failures are ignored (Windows: does nothing; its cache writes behind by itself).
  void StartWriteback(std::uint64_t offset, std::uint64_t count) noexcept;
  void Close() noexcept;

private:
  friend class TFileView;  // maps the handle's file

  int FHandle = -1;
  TAccess FAccess = TAccess::Read;
  TShare FShare = TShare::ReadWrite;
  std::uint64_t FSizeAtOpen = 0;
};

// True when path names an existing file; a directory does not count.
bool FileExists(const std::string& path);
// True when path names an existing directory.
bool DirectoryExists(const std::string& path);
// Creates the directory path (its parent must exist). Returns kErrNone, kErrFileExists
// when something of that name is there already, or another kErr* number.
int MakeDirectory(const std::string& path);
// Deletes a file. A read-only file (no write bit) is refused, as Windows refuses it, and
// so is a file that a TFile holds open (kErrSharingViolation).
// Returns kErrNone or a kErr* number.
int DeleteFile(const std::string& path);

}  // namespace platform
