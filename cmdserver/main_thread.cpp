/*
 * Passes calls to the thread inside Run through a mutex-guarded queue, each caller sleeping on its
 * own task's signal until the loop marks it done or Stop refuses it.
 */
#include "cmdserver/main_thread.h"

#include <exception>

namespace cmdserver {

struct TTaskLoop::TTask {
  std::function<void()> FCall;
  bool FDone = false;
  bool FRefused = false;
  std::exception_ptr FError;
  std::condition_variable FDoneSignal;
};

TTaskLoop::~TTaskLoop() { Stop(); }

void TTaskLoop::Run() {
  std::unique_lock lock(FMutex);
  FLoopThread = std::this_thread::get_id();
  for (;;) {
    FWake.wait(lock, [&] { return FStopped || !FQueue.empty(); });
    if (FStopped) break;
    std::shared_ptr<TTask> task = FQueue.front();
    FQueue.pop_front();
    // Unlocked so that other threads can queue meanwhile, and so that the call itself may use Stop
    // or RunInMainThread, which take this mutex.
    lock.unlock();
    try {
      task->FCall();
    } catch (...) {
      task->FError = std::current_exception();
    }
    lock.lock();
    task->FDone = true;
    task->FDoneSignal.notify_all();
  }
  FLoopThread = std::thread::id();
}

void TTaskLoop::Stop() {
  std::lock_guard lock(FMutex);
  FStopped = true;
  // A task already taken by Run is not in the queue, so its caller still gets the call's outcome.
  for (auto& task : FQueue) {
    task->FRefused = true;
    task->FDoneSignal.notify_all();
  }
  FQueue.clear();
  FWake.notify_all();
}

void TTaskLoop::RunInMainThread(std::function<void()> call) {
  auto task = std::make_shared<TTask>();
  {
    std::unique_lock lock(FMutex);
    if (FStopped) throw TMainThreadGone();
    // Before Run starts, FLoopThread matches no running thread, so calls wait in the queue.
    if (FLoopThread == std::this_thread::get_id()) {
      lock.unlock();
      call();
      return;
    }
    task->FCall = std::move(call);
    FQueue.push_back(task);
    FWake.notify_one();
    task->FDoneSignal.wait(lock, [&] { return task->FDone || task->FRefused; });
    if (task->FRefused) throw TMainThreadGone();
  }
  if (task->FError) std::rethrow_exception(task->FError);
}

}  // namespace cmdserver
