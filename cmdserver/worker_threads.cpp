#include "cmdserver/worker_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/thread.h"

namespace cmdserver {

struct TWorkerThreads::TState {
  std::size_t StackSize;
  std::size_t MaxParked;
  std::chrono::milliseconds Linger;
  mutable std::mutex Mutex;
  std::condition_variable Ready;
  std::deque<std::function<void()>> Handed;  // bodies given to parked threads, not yet taken
  std::size_t Parked = 0;                    // threads waiting, including those a body is handed to
  bool Closed = false;
};

TWorkerThreads::TWorkerThreads(std::size_t stackSize, std::size_t maxParked, std::chrono::milliseconds linger)
    : FState(std::make_shared<TState>()) {
  FState->StackSize = stackSize;
  FState->MaxParked = maxParked;
  FState->Linger = linger;
}

TWorkerThreads::~TWorkerThreads() { Close(); }

void TWorkerThreads::Run(std::function<void()> body) {
  {
    std::lock_guard lock(FState->Mutex);
    // Every handed body has a parked thread of its own to take it.
    if (!FState->Closed && FState->Parked > FState->Handed.size()) {
      FState->Handed.push_back(std::move(body));
      FState->Ready.notify_one();
      return;
    }
  }
  platform::StartDetachedThread([state = FState, body = std::move(body)]() mutable { Serve(state, std::move(body)); },
                                FState->StackSize);
}

void TWorkerThreads::Serve(const std::shared_ptr<TState>& state, std::function<void()> body) {
  for (;;) {
    try {
      body();
    } catch (...) {
      // A body's own failure is not the thread's: it goes on serving.
    }
    body = nullptr;  // what the body held goes now, not when the next one comes
    std::unique_lock lock(state->Mutex);
    if (state->Closed || state->Parked >= state->MaxParked) return;
    ++state->Parked;
    const bool handed =
        state->Ready.wait_for(lock, state->Linger, [&] { return state->Closed || !state->Handed.empty(); });
    // A body handed while this thread waited is taken even after Close: its Run returned.
    if (handed && !state->Handed.empty()) {
      body = std::move(state->Handed.front());
      state->Handed.pop_front();
      --state->Parked;
      continue;
    }
    --state->Parked;
    return;
  }
}

void TWorkerThreads::Close() {
  std::lock_guard lock(FState->Mutex);
  FState->Closed = true;
  FState->Ready.notify_all();
}

std::size_t TWorkerThreads::Parked() const {
  std::lock_guard lock(FState->Mutex);
  return FState->Parked - FState->Handed.size();
}

}  // namespace cmdserver
