// Connection threads that serve one body after another.
#include "cmdserver/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using cmdserver::TWorkerThreads;
using namespace std::chrono_literals;

constexpr std::size_t kStack = 256 * 1024;

// Polls until condition holds; fails the test after a generous time.
template <class F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::thread::id RunAndWait(TWorkerThreads& workers, std::function<void()> extra = nullptr) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  workers.Run([&ran, extra] {
    if (extra) extra();
    ran.set_value(std::this_thread::get_id());
  });
  return done.get();
}

TEST(WorkerThreads, AFinishedThreadServesTheNextBody) {
  TWorkerThreads workers(kStack, 4, 60s);
  const auto first = RunAndWait(workers);
  ASSERT_TRUE(Eventually([&] { return workers.Parked() == 1; }));
  EXPECT_EQ(first, RunAndWait(workers));
  // A body's failure leaves its thread serving.
  ASSERT_TRUE(Eventually([&] { return workers.Parked() == 1; }));
  workers.Run([] { throw std::runtime_error("body failed"); });
  ASSERT_TRUE(Eventually([&] { return workers.Parked() == 1; }));
  EXPECT_EQ(first, RunAndWait(workers));
  EXPECT_NE(std::this_thread::get_id(), first);
}

// Bodies that wait for one another all run at once: none queues behind a busy thread,
// even when parked threads are fewer than the bodies.
TEST(WorkerThreads, BodiesRunAtTheSameTimeOnThreadsOfTheirOwn) {
  TWorkerThreads workers(kStack, 2, 60s);
  RunAndWait(workers);
  ASSERT_TRUE(Eventually([&] { return workers.Parked() == 1; }));
  constexpr int kBodies = 8;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kBodies; ++i) {
    workers.Run([&, released] {
      ++started;
      released.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == kBodies; })) << "only " << started << " bodies started";
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return finished == kBodies; }));
  // At most two stay parked; the others have ended.
  ASSERT_TRUE(Eventually([&] { return workers.Parked() == 2; }));
}

TEST(WorkerThreads, ParkedThreadsEndAfterTheirLingerOrOnClose) {
  {
    TWorkerThreads lingering(kStack, 4, 20ms);
    RunAndWait(lingering);
    EXPECT_TRUE(Eventually([&] { return lingering.Parked() == 0; })) << "a parked thread outstayed its linger";
  }
  TWorkerThreads workers(kStack, 4, 60s);
  RunAndWait(workers);
  ASSERT_TRUE(Eventually([&] { return workers.Parked() == 1; }));
  workers.Close();
  EXPECT_TRUE(Eventually([&] { return workers.Parked() == 0; }));
  // Closed, it still runs bodies, each on a new thread that ends with it.
  const auto after = RunAndWait(workers);
  EXPECT_NE(after, std::thread::id());
  EXPECT_EQ(0u, workers.Parked());
}

// A body holds what it captured only while it runs: a parked thread keeps nothing of it.
TEST(WorkerThreads, ABodysCapturesGoWhenItEnds) {
  TWorkerThreads workers(kStack, 4, 60s);
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  RunAndWait(workers, [held = std::move(token)] { EXPECT_EQ(7, *held); });
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

}  // namespace
