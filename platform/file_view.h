#pragma once
// TFileView: the bytes of an open file, mapped read-only into memory, for a reader that
// copies from the same file again and again: a copy from the view takes no system call
// and no look-up in the system's cache, where every positioned read takes both.
//
// A view shows the file as it is now (writes through any handle show at once), but only
// its first Length() bytes, the file's size when it was mapped: a file that grew is
// mapped again to see the rest. Touching a mapped byte that no longer lies in the file
// (another handle shrank it) is a fault that ends the process on POSIX, so a caller
// copies only bytes below the size it knows the file has now, under a lock that keeps
// every writer from shrinking it meanwhile (container::TDocumentReader holds the content
// lock shared).
//
// A program outside ours may still shrink the file without that lock: a copy from a view
// therefore runs under a TViewFaultGuard, which turns such a fault into a flag.
//
// Windows maps nothing (Map returns false): a mapped view there would keep every writer
// from shrinking the file, so its readers keep reading through TFile::ReadAt.
//
// Thread safety: one thread maps and unmaps a view; copies from it may run in any thread
// while it stays mapped.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/file.h"

namespace platform {

class TFileView {
public:
  TFileView() noexcept = default;
  TFileView(TFileView&& other) noexcept
      : FData(std::exchange(other.FData, nullptr)), FLength(std::exchange(other.FLength, 0)) {}
  TFileView& operator=(TFileView&& other) noexcept {
    if (this != &other) {
      Unmap();
      FData = std::exchange(other.FData, nullptr);
      FLength = std::exchange(other.FLength, 0);
    }
    return *this;
  }
  TFileView(const TFileView&) = delete;
  TFileView& operator=(const TFileView&) = delete;
  ~TFileView() { Unmap(); }

  // Whether this system maps files at all: a reader that would only need a file's size
  // for its view asks nothing where none is ever mapped.
#ifdef _WIN32
  static constexpr bool kMapsFiles = false;
#else
  static constexpr bool kMapsFiles = true;
#endif

  // Maps the first length bytes of file (in place of what the view showed); false when
  // the system maps nothing of it (the view is empty then). The view stays valid after
  // file is closed.
  bool Map(const TFile& file, std::uint64_t length) noexcept;
  void Unmap() noexcept;

  bool IsMapped() const noexcept { return FData != nullptr; }
  std::uint64_t Length() const noexcept { return FLength; }
  // The file's byte at offset is Data()[offset], for offset below Length().
  const char* Data() const noexcept { return static_cast<const char*>(FData); }

private:
  void* FData = nullptr;
  std::uint64_t FLength = 0;
};

// While it lives, a fault of the calling thread in view's bytes (a page no longer in the
// file: another program shrank it) does not end the process: the page reads as zeros from
// then on and Faulted() says so. The view's bytes are then no longer the file's: unmap it
// and read again through TFile::ReadAt. A fault anywhere else goes on as it would have.
// One guard per thread at a time; nothing to do on Windows (no views).
class TViewFaultGuard {
public:
  explicit TViewFaultGuard(const TFileView& view) noexcept;
  ~TViewFaultGuard();
  TViewFaultGuard(const TViewFaultGuard&) = delete;
  TViewFaultGuard& operator=(const TViewFaultGuard&) = delete;

  bool Faulted() const noexcept { return FFaulted != 0; }

private:
  friend struct TViewFaultHandler;
  const char* FBegin = nullptr;
  const char* FEnd = nullptr;
  volatile int FFaulted = 0;  // set by the fault handler
};

}  // namespace platform
