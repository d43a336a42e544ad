// Windows backend of platform/file_view.h: no views (see there), so readers read.
#include "platform/file_view.h"

namespace platform {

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
