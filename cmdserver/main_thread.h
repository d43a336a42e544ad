#pragma once
// Handing a call over to the application's main thread.
//
// TMainThreadRunner is what an application supplies when its OnExtCommand handler
// (uQzFtp.h) must run on its main thread; TTaskLoop below is one such runner. The
// converter's front ends take neither path: their ext commands go to
// OnExtCommandNoThreadSafe on the connection's thread (converter/core/remote_trigger.h),
// and the run service queues the runs. `karbex serve` still hands the component a
// TTaskLoop, which then runs no call; the tests use one for the main-thread path.
//
// Contract of RunInMainThread: call runs on the main thread, the next time that thread
// services its loop, and the caller blocks until it has run. An exception thrown by call is
// thrown again on the caller (the very same exception, so the same message). Calls from
// several threads are run one after another, each with its own values. When the main loop
// has ended, or ends before it got to the call, the call is never run and the caller gets
// TMainThreadGone instead of waiting for ever.
//
// Thread safety: RunInMainThread may be called from any number of threads at once. The
// runner must outlive every hand-over in progress; the component holds it by shared_ptr.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cmdserver {

class TMainThreadGone : public std::runtime_error {
public:
  TMainThreadGone() : std::runtime_error("The main thread no longer runs calls.") {}
};

class TMainThreadRunner {
public:
  virtual ~TMainThreadRunner() = default;
  virtual void RunInMainThread(std::function<void()> call) = 0;
};

// A plain task loop: Run() executes handed-over calls one at a time, in the order they came,
// until Stop(). A call handed over from the loop's own thread (from inside a call) runs at
// once instead of waiting for itself.
class TTaskLoop : public TMainThreadRunner {
public:
  TTaskLoop() = default;
  TTaskLoop(const TTaskLoop&) = delete;
  TTaskLoop& operator=(const TTaskLoop&) = delete;
  // Ends the loop: waiting hand-overs fail with TMainThreadGone.
  ~TTaskLoop() override;

  // Runs on the calling thread, which becomes the main thread, until Stop().
  void Run();
  // Safe from any thread, also from inside a call. Run() returns once the call in
  // progress (if any) has finished; calls not yet started fail with TMainThreadGone, and
  // so does every later hand-over.
  void Stop();
  void RunInMainThread(std::function<void()> call) override;

private:
  struct TTask;
  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::shared_ptr<TTask>> FQueue;
  bool FStopped = false;
  std::thread::id FLoopThread;
};

}  // namespace cmdserver
