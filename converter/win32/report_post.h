#pragma once
// Reports of runs on their way to the window's GUI thread.
//
// The run service calls its view on its own delivery thread. The view puts each report
// into this queue and posts the window's message for it: WM_IMPORT_LOG for a log line,
// WM_IMPORT_STEP for a progress value, kWmRunState for a run's start or end. The handler
// of each message takes the front report: one message per report, in the order posted,
// each with its own text, so reports of runs on several threads never share a field.
//
// Posted, never sent: no thread waits for the GUI thread to handle a report. Post waits
// only when maxPending reports are not taken yet (the GUI thread is far behind), so that
// the thread's quota of posted messages is never used up; the waiter is the service's
// delivery thread, never a run, and the service merges progress values meanwhile.
//
// Detach (the window is closing) drops what is queued and every later report, and wakes
// a waiting Post. After Detach nothing is posted to the window again.
//
// Thread safety: Post and Detach from any thread; Take on the window's thread.

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "converter/core/run_service.h"

namespace converter::win32 {

// The window's own messages. The two of the run's reports keep their historic numbers.
inline constexpr UINT WM_IMPORT_LOG = WM_USER + 100;   // 1124
inline constexpr UINT WM_IMPORT_STEP = WM_USER + 200;  // 1224
inline constexpr UINT kWmRunState = WM_USER + 300;     // a run started or ended
inline constexpr UINT kWmTrayIcon = WM_USER + 400;     // the tray icon's mouse messages

struct TReport {
  enum class TKind { Log, Progress, RunStarted, RunEnded };
  TKind Kind = TKind::Log;
  std::string Text;                       // Log: the line's text (GBK), without its stamp
  std::time_t When = 0;                   // Log: when it was reported
  TProgress Progress;                     // Progress: the bar's new value
  TRunOrigin Origin = TRunOrigin::Local;  // RunStarted, RunEnded

  // The message that carries a report of this kind.
  UINT Message() const noexcept;
};

class TReportPost {
public:
  static constexpr std::size_t kMaxPending = 2000;

  explicit TReportPost(HWND window, std::size_t maxPending = kMaxPending);

  // Queues the report and posts its message. False when it was dropped: detached, or
  // the window is gone.
  bool Post(TReport report);

  // The front report, for the handler of its message; none when the queue is empty
  // (after Detach).
  std::optional<TReport> Take();

  void Detach();
  std::size_t Pending() const;

private:
  mutable std::mutex FLock;
  std::condition_variable FRoom;
  HWND FWindow;
  const std::size_t FMaxPending;
  std::deque<TReport> FQueue;
};

}  // namespace converter::win32
