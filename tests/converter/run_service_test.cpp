#include "converter/core/run_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "converter/core/turn_queue.h"
#include "site_fixture.h"

namespace {

using converter::kRunSucceeded;
using converter::TProgress;
using converter::TRunService;
using converter::TTraceEvent;
using testsite::TGate;
using testsite::TRecordingView;
using testsite::TTempDir;
using testsite::WriteFile;

const std::string kPlainStart = "log:\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE...";
const std::string kClosing = std::string("log:") + kRunSucceeded;

using TEvents = std::vector<std::string>;

// Plain texts 10000001.. in the site's OTHER folder.
void AddDocuments(const TTempDir& site, int count, int first = 1) {
  for (int i = first; i < first + count; ++i)
    WriteFile(site.Path() / "OTHER" / (std::to_string(10000000 + i) + ".htm"), "x");
}

std::size_t Loose(const TTempDir& site) { return testsite::SearchOrder(site.Path() / "OTHER", "1*.htm").size(); }

// Holds the service's current runner at its nth stored document until the gate opens.
void HoldStore(TRunService& service, TGate& gate, int nth) {
  auto stored = std::make_shared<std::atomic<int>>(0);
  service.Runner()->SetTraceHook([&gate, stored, nth](TTraceEvent e, const std::string&, const std::string&) {
    if (e == TTraceEvent::Stored && ++*stored == nth) gate.Pass();
  });
}

void HoldFirstStore(TRunService& service, TGate& gate) { HoldStore(service, gate, 1); }

std::size_t Count(const TEvents& events, const std::string& event) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

TEST(Progress, CountsTwentyPartsAndWrapsAfterTheLast) {
  struct Case {
    int steps;
    int count;
    std::string text;
  } cases[] = {
      {0, 0, "0%"},  {1, 1, "5%"},   {7, 7, "35%"},    {19, 19, "95%"}, {20, 20, "100%"},
      {21, 1, "5%"}, {25, 5, "25%"}, {40, 20, "100%"}, {41, 1, "5%"},
  };
  for (const auto& c : cases) {
    TProgress p;
    for (int i = 0; i < c.steps; ++i) p.Step();
    EXPECT_EQ(p.Count(), c.count) << c.steps << " steps";
    EXPECT_EQ(p.Percent(), c.count * 5) << c.steps << " steps";
    EXPECT_EQ(p.Text(), c.text) << c.steps << " steps";
  }
  TProgress p(19);
  p.Reset();
  EXPECT_EQ(p, TProgress());
  EXPECT_EQ(TProgress(-3).Count(), 0);
  EXPECT_EQ(TProgress(25).Count(), 20);
}

// Runs are served in order of arrival, whatever asked for them, and never overlap: each
// run's reports lie between its start and its end.
TEST(RunService, MenuAndRemoteRunsTakeTurnsInOrderOfArrival) {
  TTempDir site;
  AddDocuments(site, 3);
  auto service = std::make_shared<TRunService>(site.Root(), converter::TRemoteAccount());
  auto view = std::make_shared<TRecordingView>();
  service->SetView(view);
  TGate gate;
  HoldFirstStore(*service, gate);

  std::string firstResult, lastResult;
  std::thread first([&] { firstResult = service->RunRemote(); });
  gate.WaitArrived();
  EXPECT_TRUE(service->Running());
  ASSERT_TRUE(service->RequestRun());
  // One local run waiting is enough: a second click finds the same documents.
  EXPECT_FALSE(service->RequestRun());
  std::thread last([&] { lastResult = service->RunRemote(); });
  while (service->Waiting() < 2) std::this_thread::yield();
  gate.Open();
  first.join();
  last.join();
  EXPECT_EQ(firstResult, kRunSucceeded);
  EXPECT_EQ(lastResult, kRunSucceeded);
  view->WaitFor([](const TEvents& e) { return Count(e, "ended:remote") == 2; });

  EXPECT_EQ(testsite::WithoutCounts(view->Events()),
            (TEvents{"started:remote", kPlainStart, kClosing, "ended:remote",  //
                     "started:local", kClosing, "ended:local",                 //
                     "started:remote", kClosing, "ended:remote"}));
  EXPECT_EQ(view->Steps(), 2u);
  EXPECT_EQ(view->LastProgress(), TProgress());
  EXPECT_EQ(Loose(site), 0u);
  EXPECT_FALSE(service->Running());

  // The local run is done: the menu may ask again. RunAndWait returns once the view has
  // the run's reports.
  AddDocuments(site, 2, 10);
  const converter::TRunOutcome outcome = service->RunAndWait();
  EXPECT_TRUE(outcome.Completed);
  EXPECT_EQ(outcome.Result, kRunSucceeded);
  EXPECT_EQ(outcome.Stats.Stored, 2u);
  const TEvents events = view->Events();
  EXPECT_EQ(TEvents(events.end() - 5, events.end()),
            (TEvents{"started:local", kPlainStart,
                     "log:Import run: stored 2, not deleted 0, failed 0, left 0 (bad name 0, out of range 0, same "
                     "number as another 0)",
                     kClosing, "ended:local"}));
  EXPECT_TRUE(service->RequestRun());
}

// The service's runs and a runner used on its own wait in one queue: a run of another
// runner that arrives while a service run is under way starts only after it.
TEST(RunService, ItsRunsAndOtherRunnersShareOneQueueOfTurns) {
  TTempDir site, other;
  AddDocuments(site, 2);
  AddDocuments(other, 1, 5);
  auto service = std::make_shared<TRunService>(site.Root(), converter::TRemoteAccount());
  TGate gate;
  HoldFirstStore(*service, gate);
  std::thread remote([&] { service->RunRemote(); });
  gate.WaitArrived();
  converter::TImportRunner lone(other.Root());
  testsite::TRecordingReporter reporter;
  const std::size_t before = converter::TTurnQueue::Program().Waiting();
  std::thread own([&] { lone.RunImport(reporter); });
  while (converter::TTurnQueue::Program().Waiting() < before + 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Loose(other), 1u);  // its turn comes after the service's run
  gate.Open();
  remote.join();
  own.join();
  EXPECT_EQ(Loose(other), 0u);
  EXPECT_EQ(Loose(site), 0u);
}

// A ticket that leaves the queue before its turn gives up its turn, and the others keep
// their order.
TEST(TurnQueue, ALeftTicketGetsNoTurnAndTheOthersKeepTheirOrder) {
  converter::TTurnQueue queue;
  const auto first = queue.Join();
  const auto second = queue.Join();
  const auto third = queue.Join();
  ASSERT_TRUE(queue.Await(first));
  std::promise<bool> secondTurn;
  std::thread waiter([&] { secondTurn.set_value(queue.Await(second)); });
  while (queue.Waiting() != 2) std::this_thread::yield();
  queue.Leave(second);
  EXPECT_FALSE(secondTurn.get_future().get());
  waiter.join();
  queue.Leave(second);  // no longer waiting: nothing
  EXPECT_EQ(queue.Waiting(), 1u);
  queue.End();
  EXPECT_TRUE(queue.Await(third));
  EXPECT_EQ(queue.Waiting(), 0u);
  queue.End();
}

// Stop: the run under way ends after its current document, without its closing line;
// queued runs of both kinds are dropped; nothing new starts. Shutdown returns only when
// the run under way has ended and its reports are delivered.
TEST(RunService, StopEndsTheRunUnderWayAndDropsTheQueuedOnes) {
  TTempDir site;
  AddDocuments(site, 4);
  auto service = std::make_shared<TRunService>(site.Root(), converter::TRemoteAccount());
  auto view = std::make_shared<TRecordingView>();
  service->SetView(view);
  TGate gate;
  HoldFirstStore(*service, gate);

  std::string runningResult, queuedResult;
  std::thread running([&] { runningResult = service->RunRemote(); });
  gate.WaitArrived();
  ASSERT_TRUE(service->RequestRun());
  std::thread queued([&] { queuedResult = service->RunRemote(); });
  while (service->Waiting() < 2) std::this_thread::yield();

  TEvents atShutdown;
  std::thread closer([&] {
    service->Shutdown();
    atShutdown = view->Events();
  });
  // Returns once the stop has dropped it (the run under way still holds the gate).
  const converter::TRunOutcome dropped = service->RunAndWait();
  EXPECT_FALSE(dropped.Completed);
  EXPECT_TRUE(dropped.Result.empty());
  EXPECT_FALSE(service->RequestRun());
  gate.Open();
  closer.join();
  running.join();
  queued.join();

  EXPECT_EQ(runningResult, kRunSucceeded);
  EXPECT_EQ(queuedResult, kRunSucceeded);
  EXPECT_EQ(atShutdown, (TEvents{"started:remote", kPlainStart, "ended:remote:stopped"}));
  EXPECT_EQ(view->Events(), atShutdown);  // nothing after the shutdown
  EXPECT_EQ(view->LastProgress(), TProgress());
  EXPECT_EQ(Loose(site), 3u);
  EXPECT_EQ(service->RunRemote(), kRunSucceeded);
  EXPECT_EQ(Loose(site), 3u);
}

// A configuration read again during a run: the run finishes over the roots it started
// with; the next run takes the new ones.
TEST(RunService, AReloadDuringARunTakesEffectWithTheNextRun) {
  TTempDir oldSite, newSite;
  AddDocuments(oldSite, 3);
  AddDocuments(newSite, 2);
  auto service = std::make_shared<TRunService>(oldSite.Root(), converter::TRemoteAccount());
  auto view = std::make_shared<TRecordingView>();
  service->SetView(view);
  TGate gate;
  HoldFirstStore(*service, gate);
  auto oldRunner = service->Runner();

  std::future<std::string> running = std::async(std::launch::async, [&] { return service->RunRemote(); });
  gate.WaitArrived();
  service->Configure(newSite.Root(), converter::TRemoteAccount());
  EXPECT_NE(service->Runner(), oldRunner);
  EXPECT_EQ(service->RootList(), newSite.Root());
  gate.Open();
  EXPECT_EQ(running.get(), kRunSucceeded);
  EXPECT_EQ(Loose(oldSite), 0u);
  EXPECT_EQ(Loose(newSite), 2u);

  AddDocuments(oldSite, 1, 20);
  const auto outcome = service->RunAndWait();
  EXPECT_EQ(outcome.Stats.Stored, 2u);
  EXPECT_EQ(Loose(newSite), 0u);
  EXPECT_EQ(Loose(oldSite), 1u);
}

// A view that does not take its reports (a GUI thread busy elsewhere) holds up neither a
// remote run nor the runs behind it, and is never called on a run's thread. What it
// missed arrives afterwards in order, the steps merged but all counted.
TEST(RunService, ASlowViewHoldsUpNoRun) {
  TTempDir site;
  AddDocuments(site, 30);

  struct TSlowView : TRecordingView {
    TGate Gate;
    std::atomic<bool> OnRunThread{false};
    std::thread::id RunThread;
    void Add(std::string event) override {
      if (std::this_thread::get_id() == RunThread)
        OnRunThread = true;
      else
        Gate.Pass();
      TRecordingView::Add(std::move(event));
    }
  };
  auto service = std::make_shared<TRunService>(site.Root(), converter::TRemoteAccount());
  auto view = std::make_shared<TSlowView>();
  view->RunThread = std::this_thread::get_id();
  service->SetView(view);

  EXPECT_EQ(service->RunRemote(), kRunSucceeded);
  EXPECT_EQ(Loose(site), 0u);
  AddDocuments(site, 5, 40);
  EXPECT_EQ(service->RunRemote(), kRunSucceeded);
  EXPECT_EQ(Loose(site), 0u);
  view->Gate.WaitArrived();
  EXPECT_TRUE(view->Events().empty());
  view->Gate.Open();
  service->WaitDelivered();

  EXPECT_FALSE(view->OnRunThread);
  EXPECT_EQ(testsite::WithoutCounts(view->Events()),
            (TEvents{"started:remote", kPlainStart, kClosing, "ended:remote",  //
                     "started:remote", kPlainStart, kClosing, "ended:remote"}));
  EXPECT_EQ(view->Steps(), 29u + 4u);
  EXPECT_EQ(view->LastProgress(), TProgress());
  // While the view was held the steps of each run piled up into one report.
  EXPECT_LT(view->ProgressCalls(), 33u);
}

// Progress alone at the end of the queue is held back a moment to gather more steps, but
// it does arrive without anything behind it or anyone asking for it.
TEST(RunService, ProgressAloneReachesTheViewByItself) {
  TTempDir site;
  AddDocuments(site, 3);
  auto service = std::make_shared<TRunService>(site.Root(), converter::TRemoteAccount());
  auto view = std::make_shared<TRecordingView>();
  service->SetView(view);
  TGate gate;
  // Held after the steps of the second and third documents: the first step goes out at
  // once, the second comes too soon after it and is held back.
  HoldStore(*service, gate, 3);
  std::thread run([&] { service->RunRemote(); });
  gate.WaitArrived();
  view->WaitForProgress([](TProgress value, std::size_t steps) { return steps == 2 && value == TProgress(2); });
  EXPECT_EQ(testsite::WithoutCounts(view->Events()), (TEvents{"started:remote", kPlainStart}));
  gate.Open();
  run.join();
}

// A window enables its menu item when a local run's end reaches it; a click right then
// must queue a new run, not be lost to the run that is ending.
TEST(RunService, ALocalRunsEndReopensTheQueueForTheNextOne) {
  TTempDir site;
  AddDocuments(site, 1);
  struct TClickAtEnd : TRecordingView {
    TRunService* Service = nullptr;
    std::vector<bool> Accepted;
    // Clicks at the end of each of the first three runs; the run of an accepted click
    // ends in turn, a refused one ends the test.
    void RunEnded(const converter::TRunOutcome& outcome) override {
      if (outcome.Origin == converter::TRunOrigin::Local && Clicks() < 3) {
        const bool accepted = Service->RequestRun();
        std::lock_guard lock(FMutex);
        Accepted.push_back(accepted);
      }
      TRecordingView::RunEnded(outcome);
    }
    std::size_t Clicks() const {
      std::lock_guard lock(FMutex);
      return Accepted.size();
    }
    bool Settled(const TEvents& events) const {  // under FMutex
      const auto accepted = static_cast<std::size_t>(std::count(Accepted.begin(), Accepted.end(), true));
      return Count(events, "ended:local") == 1 + accepted &&
             (Accepted.size() == 3 || std::count(Accepted.begin(), Accepted.end(), false) > 0);
    }
  };
  TRunService service(site.Root(), converter::TRemoteAccount());
  auto view = std::make_shared<TClickAtEnd>();
  view->Service = &service;
  service.SetView(view);
  ASSERT_TRUE(service.RequestRun());
  view->WaitFor([&view](const TEvents& e) { return view->Settled(e); });
  // Settled, the view takes no more clicks: Accepted stays as it is.
  EXPECT_EQ(view->Accepted, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Loose(site), 0u);
}

// A view disconnected is never called again; while none is connected, reports are dropped.
TEST(RunService, ADisconnectedViewHearsNothingMore) {
  TTempDir site;
  AddDocuments(site, 2);
  TRunService service(site.Root(), converter::TRemoteAccount());
  auto view = std::make_shared<TRecordingView>();
  service.SetView(view);
  service.SetView(nullptr);
  EXPECT_EQ(service.RunRemote(), kRunSucceeded);
  EXPECT_TRUE(service.RunAndWait().Completed);
  EXPECT_TRUE(view->Events().empty());
  EXPECT_EQ(view->ProgressCalls(), 0u);
  EXPECT_EQ(Loose(site), 0u);
}

}  // namespace
