// POSIX backend of platform/file_view.h: a shared read-only mapping of the descriptor.
// mmap and munmap are memory calls, not file-system calls, so they do not go through Sys.
#include "platform/file_view.h"

#include <sys/mman.h>

#include <limits>
#include <utility>

namespace platform {

TFileView::TFileView(TFileView&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)), FLength(std::exchange(other.FLength, 0)) {}

TFileView& TFileView::operator=(TFileView&& other) noexcept {
  if (this != &other) {
    Unmap();
    FData = std::exchange(other.FData, nullptr);
    FLength = std::exchange(other.FLength, 0);
  }
  return *this;
}

bool TFileView::Map(const TFile& file, std::uint64_t length) noexcept {
  Unmap();
  if (!file.IsOpen() || length == 0 || length > std::numeric_limits<std::size_t>::max()) return false;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, file.FHandle, 0);
  if (data == MAP_FAILED) return false;
  FData = data;
  FLength = length;
  return true;
}

void TFileView::Unmap() noexcept {
  if (FData != nullptr) ::munmap(FData, static_cast<std::size_t>(FLength));
  FData = nullptr;
  FLength = 0;
}

}  // namespace platform
