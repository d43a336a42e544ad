/*
 * Pairs a bounded queue of reports with posted window messages that carry no data; the handler
 * fetches the content with Take, which also frees room for a blocked Post.
 */
#include "converter/win32/report_post.h"

namespace converter::win32 {

UINT TReport::Message() const noexcept {
  switch (Kind) {
    case TKind::Log:
      return WM_IMPORT_LOG;
    case TKind::Progress:
      return WM_IMPORT_STEP;
    case TKind::RunStarted:
    case TKind::RunEnded:
      break;
  }
  return kWmRunState;
}

// A limit of 0 becomes 1, as Post would otherwise wait until Detach.
TReportPost::TReportPost(HWND window, std::size_t maxPending)
    : FWindow(window), FMaxPending(maxPending == 0 ? 1 : maxPending) {}

bool TReportPost::Post(TReport report) {
  std::unique_lock<std::mutex> lock(FLock);
  FRoom.wait(lock, [this] { return FWindow == nullptr || FQueue.size() < FMaxPending; });
  if (FWindow == nullptr) return false;
  const UINT message = report.Message();
  FQueue.push_back(std::move(report));
  // Posted under the lock: the messages are in the queue's order, whatever thread posts.
  if (!PostMessageW(FWindow, message, 0, 0)) {
    // The lock is held since the push, so the back is still this report; left queued, it would
    // shift later messages onto the wrong reports.
    FQueue.pop_back();
    return false;
  }
  return true;
}

std::optional<TReport> TReportPost::Take() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FQueue.empty()) return std::nullopt;
  TReport report = std::move(FQueue.front());
  FQueue.pop_front();
  FRoom.notify_all();
  return report;
}

void TReportPost::Detach() {
  std::lock_guard<std::mutex> lock(FLock);
  FWindow = nullptr;
  FQueue.clear();
  FRoom.notify_all();
}

std::size_t TReportPost::Pending() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FQueue.size();
}

}  // namespace converter::win32
