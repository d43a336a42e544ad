// Windows backend of platform/file_view.h: no views (see there), so readers read.
#include "platform/file_view.h"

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

bool TFileView::Map(const TFile&, std::uint64_t) noexcept {
  Unmap();
  return false;
}

void TFileView::Unmap() noexcept {
  FData = nullptr;
  FLength = 0;
}

TViewFaultGuard::TViewFaultGuard(const TFileView&) noexcept {}

TViewFaultGuard::~TViewFaultGuard() = default;

}  // namespace platform
