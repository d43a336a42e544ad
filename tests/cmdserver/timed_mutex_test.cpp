// The connection's write lock: exclusion, and a timed wait that gives up or gets the lock.
#include "cmdserver/timed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

using cmdserver::TTimedMutex;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

TEST(CmdServerTimedMutex, ATimedWaitGivesUpWhileHeldAndTakesTheLockOnceFree) {
  TTimedMutex mutex;
  mutex.lock();
  // Held here: another thread waits the whole time, then gives up.
  auto refused = std::async(std::launch::async, [&] {
                   const auto started = TClock::now();
                   const bool got = mutex.try_lock_for(30ms);
                   return std::make_pair(got, TClock::now() - started);
                 }).get();
  EXPECT_FALSE(refused.first);
  EXPECT_GE(refused.second, 30ms);
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());

  // Released while another waits: it takes the lock then, not at the end of its wait.
  std::atomic<bool> waiting{false};
  auto taken = std::async(std::launch::async, [&] {
    waiting = true;
    const auto started = TClock::now();
    const bool got = mutex.try_lock_for(60s);
    const auto took = TClock::now() - started;
    if (got) mutex.unlock();
    return std::make_pair(got, took);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  mutex.unlock();
  const auto result = taken.get();
  EXPECT_TRUE(result.first);
  EXPECT_LT(result.second, 30s);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(CmdServerTimedMutex, OneHolderAtATime) {
  TTimedMutex mutex;
  long count = 0;  // plain on purpose: only the lock orders the threads' writes
  auto add = [&] {
    for (int i = 0; i < 20000; ++i) {
      if (i % 2 == 0) {
        std::lock_guard lock(mutex);
        ++count;
      } else {
        std::unique_lock lock(mutex, 10s);
        ASSERT_TRUE(lock.owns_lock());
        ++count;
      }
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(count, 40000);
}

}  // namespace
