#pragma once
// A mutex whose lock can give up after a while, for std::lock_guard and std::unique_lock
// (lock, try_lock, try_lock_for, unlock), built on std::mutex and a condition variable.
//
// Why not std::timed_mutex: libstdc++ waits for it with pthread_mutex_clocklock, a call
// ThreadSanitizer (GCC 12's) does not intercept. It then never sees such a lock taken,
// reports its unlock as one of a mutex nobody holds, and misses the ordering the lock
// makes, which hides real races behind it. A condition variable's timed wait it does see.
//
// Thread safety: every member may be called from any thread; unlock only by the holder.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cmdserver {

class TTimedMutex {
public:
  TTimedMutex() = default;
  TTimedMutex(const TTimedMutex&) = delete;
  TTimedMutex& operator=(const TTimedMutex&) = delete;

  void lock() {
    std::unique_lock guard(FGuard);
    FFree.wait(guard, [&] { return !FHeld; });
    FHeld = true;
  }

  bool try_lock() {
    std::lock_guard guard(FGuard);
    if (FHeld) return false;
    FHeld = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock guard(FGuard);
    if (!FFree.wait_for(guard, wait, [&] { return !FHeld; })) return false;
    FHeld = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(FGuard);
      FHeld = false;
    }
    FFree.notify_one();
  }

private:
  std::mutex FGuard;
  std::condition_variable FFree;
  bool FHeld = false;
};

}  // namespace cmdserver
