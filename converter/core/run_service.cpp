#include "converter/core/run_service.h"

#include "converter/core/turn_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

namespace converter {

namespace {

// ---- Reports on their way to the view ---------------------------------------------

struct TLogReport {
  std::string Text;
  std::time_t When;
};
struct TProgressReport {
  TProgress Value;
  std::size_t Steps;
};
struct TStartedReport {
  TRunOrigin Origin;
};
struct TEndedReport {
  TRunOutcome Outcome;
};
struct TFolderReport {
  std::string Folder;
  std::size_t Matches;
};
using TReport = std::variant<TLogReport, TProgressReport, TStartedReport, TEndedReport, TFolderReport>;

using TClock = std::chrono::steady_clock;
// How often at most progress alone reaches the view: a bar moves smoothly enough.
constexpr std::chrono::milliseconds kProgressEvery{30};

// The queue between the threads that report and the view. Shared with the login guard's
// log and the runs' reporters, which may outlive the service by a little.
class TOutbox {
public:
  TOutbox() : FThread([this] { Deliver(); }) {}

  ~TOutbox() { Close(); }

  void Push(TReport report) {
    std::lock_guard lock(FMutex);
    if (FClosed) return;
    const std::uint64_t seq = ++FPushed;
    // A progress report the view has not taken yet is overtaken by the next one: the
    // view sees the latest value and how many steps it stands for.
    if (auto* next = std::get_if<TProgressReport>(&report); next && !FQueue.empty()) {
      if (auto* last = std::get_if<TProgressReport>(&FQueue.back().second)) {
        last->Value = next->Value;
        last->Steps += next->Steps;
        FQueue.back().first = seq;
        return;
      }
    }
    const bool progress = std::holds_alternative<TProgressReport>(report);
    FQueue.emplace_back(seq, std::move(report));
    // Woken for each report, the delivery thread would cost a switch of threads per
    // document. It sleeps without a deadline only on an empty queue; while it holds a
    // progress report back it wakes by itself, or for a report that must follow it.
    if (FState == TDeliveryState::Idle || (FState == TDeliveryState::HoldingProgress && !progress)) FWork.notify_one();
  }

  void Step() {
    std::lock_guard lock(FProgressMutex);
    FProgress.Step();
    Push(TProgressReport{FProgress, 1});
  }

  void ResetProgress() {
    std::lock_guard lock(FProgressMutex);
    FProgress.Reset();
    Push(TProgressReport{FProgress, 0});
  }

  TProgress Progress() const {
    std::lock_guard lock(FProgressMutex);
    return FProgress;
  }

  void SetView(std::shared_ptr<TRunView> view) {
    std::unique_lock lock(FMutex);
    FView = std::move(view);
    // The view of a call under way may be the old one: let that call end.
    FCv.wait(lock, [this] { return !FDelivering || FThread.get_id() == std::this_thread::get_id(); });
  }

  void WaitDelivered() {
    std::unique_lock lock(FMutex);
    const std::uint64_t target = FPushed;
    ++FFlushing;
    FWork.notify_one();
    FCv.wait(lock, [&] { return FDelivered >= target || FThreadDone; });
    --FFlushing;
  }

  // Delivers what is queued, then stops the delivery and drops the view; later reports
  // are dropped.
  void Close() {
    {
      std::lock_guard lock(FMutex);
      if (FClosed) return;
      FClosed = true;
      FWork.notify_one();
    }
    if (FThread.joinable()) FThread.join();
    std::lock_guard lock(FMutex);
    FView.reset();
  }

private:
  void Deliver() {
    std::unique_lock lock(FMutex);
    TClock::time_point nextProgress{};
    for (;;) {
      if (FQueue.empty()) {
        if (FClosed) break;
        FState = TDeliveryState::Idle;
        FWork.wait(lock);
        FState = TDeliveryState::Busy;
        continue;
      }
      // A progress report alone is held back a little so that the steps of many
      // documents reach the view as one; anything behind it, a flush or the close
      // lets it go at once.
      const bool progressAlone = FQueue.size() == 1 && std::holds_alternative<TProgressReport>(FQueue.front().second);
      if (progressAlone && !FClosed && FFlushing == 0 && TClock::now() < nextProgress) {
        FState = TDeliveryState::HoldingProgress;
        FWork.wait_until(lock, nextProgress);
        FState = TDeliveryState::Busy;
        continue;
      }
      if (std::holds_alternative<TProgressReport>(FQueue.front().second)) nextProgress = TClock::now() + kProgressEvery;
      auto [seq, report] = std::move(FQueue.front());
      FQueue.pop_front();
      std::shared_ptr<TRunView> view = FView;
      FDelivering = true;
      lock.unlock();
      if (view) {
        try {
          Show(*view, report);
        } catch (...) {
          // A view that fails loses its report, not the delivery of the others.
        }
      }
      view.reset();
      lock.lock();
      FDelivering = false;
      FDelivered = seq;
      FCv.notify_all();
    }
    FThreadDone = true;
    FCv.notify_all();
  }

  static void Show(TRunView& view, const TReport& report) {
    std::visit(
        [&view](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, TLogReport>)
            view.Log(r.Text, r.When);
          else if constexpr (std::is_same_v<T, TProgressReport>)
            view.Progress(r.Value, r.Steps);
          else if constexpr (std::is_same_v<T, TStartedReport>)
            view.RunStarted(r.Origin);
          else if constexpr (std::is_same_v<T, TEndedReport>)
            view.RunEnded(r.Outcome);
          else
            view.FolderCounted(r.Folder, r.Matches);
        },
        report);
  }

  mutable std::mutex FProgressMutex;  // taken before FMutex: a step and its report stay in order
  TProgress FProgress;

  std::mutex FMutex;
  std::condition_variable FWork;  // the delivery thread: a report or the close
  std::condition_variable FCv;    // the waiters: a report delivered
  std::deque<std::pair<std::uint64_t, TReport>> FQueue;
  std::shared_ptr<TRunView> FView;
  enum class TDeliveryState { Busy, Idle, HoldingProgress };
  TDeliveryState FState = TDeliveryState::Busy;
  int FFlushing = 0;  // callers of WaitDelivered
  std::uint64_t FPushed = 0;
  std::uint64_t FDelivered = 0;
  bool FDelivering = false;
  bool FClosed = false;
  bool FThreadDone = false;
  std::thread FThread;  // last: starts once the fields above exist
};

// What a run reports, on the run's thread: into the outbox, never waiting for the view.
class TOutboxReporter final : public TRunReporter {
public:
  explicit TOutboxReporter(std::shared_ptr<TOutbox> outbox) : FOutbox(std::move(outbox)) {}
  void Log(const std::string& text) override { FOutbox->Push(TLogReport{text, std::time(nullptr)}); }
  void Step() override { FOutbox->Step(); }
  void ResetProgress() override { FOutbox->ResetProgress(); }
  void FolderCounted(const std::string& folder, std::size_t matches) override {
    FOutbox->Push(TFolderReport{folder, matches});
  }

private:
  std::shared_ptr<TOutbox> FOutbox;
};

// A local run's place in the program's queue of turns, and how it ended for RunAndWait.
struct TLocalRequest {
  TTurnQueue::TTicket Ticket = 0;
  bool Done = false;
  TRunOutcome Outcome;
  std::string Client;  // who asked, for the run's first line
};

// The line that begins a run: which client started it.
std::string StartedByText(const std::string& client) { return "Import run started by " + client; }

}  // namespace

struct TRunService::TImpl {
  explicit TImpl(TRunServiceOptions options) : Options(std::move(options)) {}

  TRunServiceOptions Options;
  std::shared_ptr<TOutbox> Outbox = std::make_shared<TOutbox>();
  std::shared_ptr<TOutboxReporter> Reporter = std::make_shared<TOutboxReporter>(Outbox);

  mutable std::mutex ConfigMutex;
  std::shared_ptr<TImportRunner> Runner;
  std::shared_ptr<TLoginGuard> Guard;

  // The runs wait in the program's one queue of turns, with every other run and lone
  // ImportDocument of the program; the service keeps only which tickets are its own.
  TTurnQueue& Turns = TTurnQueue::Program();
  mutable std::mutex QueueMutex;
  std::condition_variable QueueCv;
  std::deque<std::shared_ptr<TLocalRequest>> Local;  // local runs queued, in order; the worker serves the front
  std::set<TTurnQueue::TTicket> RemoteWaiting;       // remote runs queued
  bool Busy = false;                                 // a run of the service is under way
  std::shared_ptr<TImportRunner> BusyRunner;         // the runner of the run under way
  int LocalPending = 0;                              // local runs queued or under way
  int RemoteCallers = 0;                             // threads inside RunRemote
  bool Stopped = false;
  bool WorkerQuit = false;
  bool ShutDown = false;
  std::thread Worker;

  std::shared_ptr<TImportRunner> CurrentRunner() const {
    std::lock_guard lock(ConfigMutex);
    return Runner;
  }

  // Under QueueMutex, with the program's turn taken: the run under way is the service's.
  std::shared_ptr<TImportRunner> BeginTurn() {
    Busy = true;
    BusyRunner = CurrentRunner();
    return BusyRunner;
  }

  void EndTurn() {
    {
      std::lock_guard lock(QueueMutex);
      Busy = false;
      BusyRunner.reset();
      QueueCv.notify_all();
    }
    Turns.End();
  }

  // One run on the calling thread, its beginning reported to the view; the caller
  // reports its end while it still holds the turn.
  TRunOutcome Perform(TRunOrigin origin, const std::string& client, TImportRunner& runner,
                      std::exception_ptr* escaped) {
    Outbox->Push(TStartedReport{origin});
    if (!client.empty()) Reporter->Log(StartedByText(client));
    TRunOutcome outcome;
    outcome.Origin = origin;
    try {
      outcome.Result = runner.RunImportInTurn(*Reporter, outcome.Stats);
      std::lock_guard lock(QueueMutex);
      outcome.Completed = !Stopped;
    } catch (const std::exception& e) {
      outcome.Result = e.what();
      if (escaped)
        *escaped = std::current_exception();
      else
        Reporter->Log(e.what());
    } catch (...) {
      outcome.Result = "unknown failure";
      if (escaped)
        *escaped = std::current_exception();
      else
        Reporter->Log(outcome.Result);
    }
    return outcome;
  }

  // The local runs, one after another, each once its turn comes.
  void Work() {
    std::unique_lock lock(QueueMutex);
    for (;;) {
      QueueCv.wait(lock, [this] { return WorkerQuit || !Local.empty(); });
      if (WorkerQuit) return;
      std::shared_ptr<TLocalRequest> request = Local.front();
      lock.unlock();
      // Stop takes the ticket out of the queue: then no turn comes.
      const bool turn = Turns.Await(request->Ticket);
      lock.lock();
      if (!turn) continue;
      if (request->Done) {
        // Dropped by a Stop that came as the turn did.
        lock.unlock();
        Turns.End();
        lock.lock();
        continue;
      }
      Local.pop_front();
      std::shared_ptr<TImportRunner> runner = BeginTurn();
      lock.unlock();
      TRunOutcome outcome = Perform(TRunOrigin::Local, request->Client, *runner, nullptr);
      runner.reset();
      // A window enables its menu item when the end reaches it: by then a new request
      // must be taken.
      lock.lock();
      --LocalPending;
      lock.unlock();
      Outbox->Push(TEndedReport{outcome});
      EndTurn();
      lock.lock();
      request->Outcome = std::move(outcome);
      request->Done = true;
      QueueCv.notify_all();
    }
  }

  // Under QueueMutex.
  std::shared_ptr<TLocalRequest> QueueLocal(std::string client) {
    auto request = std::make_shared<TLocalRequest>();
    request->Client = std::move(client);
    request->Ticket = Turns.Join();
    Local.push_back(request);
    ++LocalPending;
    QueueCv.notify_all();
    return request;
  }

  void Stop() {
    std::lock_guard lock(QueueMutex);
    Stopped = true;
    if (BusyRunner) BusyRunner->RequestStop();
    // Queued local runs are dropped here; queued remote runs leave the queue and return.
    for (const auto& request : Local) {
      request->Done = true;
      request->Outcome.Origin = TRunOrigin::Local;
      --LocalPending;
      Turns.Leave(request->Ticket);
    }
    Local.clear();
    for (const auto ticket : RemoteWaiting) Turns.Leave(ticket);
    QueueCv.notify_all();
  }
};

TRunService::TRunService(std::string rootList, TRemoteAccount account, TRunServiceOptions options)
    : FImpl(std::make_unique<TImpl>(std::move(options))) {
  FImpl->Runner = std::make_shared<TImportRunner>(std::move(rootList));
  FImpl->Guard = std::make_shared<TLoginGuard>(std::move(account), FImpl->Reporter, FImpl->Options.LoginPolicy,
                                               FImpl->Options.Now, FImpl->Options.Sleep);
  FImpl->Worker = std::thread([impl = FImpl.get()] { impl->Work(); });
}

TRunService::~TRunService() { Shutdown(); }

void TRunService::SetView(std::shared_ptr<TRunView> view) { FImpl->Outbox->SetView(std::move(view)); }

void TRunService::Configure(std::string rootList, TRemoteAccount account) {
  auto runner = std::make_shared<TImportRunner>(std::move(rootList));
  std::lock_guard lock(FImpl->ConfigMutex);
  FImpl->Runner = std::move(runner);
  FImpl->Guard->SetAccount(std::move(account));
}

std::shared_ptr<TImportRunner> TRunService::Runner() const { return FImpl->CurrentRunner(); }

std::string TRunService::RootList() const { return FImpl->CurrentRunner()->RootList(); }

std::shared_ptr<TLoginGuard> TRunService::LoginGuard() const {
  std::lock_guard lock(FImpl->ConfigMutex);
  return FImpl->Guard;
}

void TRunService::Log(const std::string& text) { FImpl->Reporter->Log(text); }

bool TRunService::RequestRun(std::string client) {
  std::lock_guard lock(FImpl->QueueMutex);
  if (FImpl->Stopped || FImpl->LocalPending > 0) return false;
  FImpl->QueueLocal(std::move(client));
  return true;
}

TRunOutcome TRunService::RunAndWait(std::string client) {
  std::unique_lock lock(FImpl->QueueMutex);
  if (FImpl->Stopped) return TRunOutcome{};
  auto request = FImpl->QueueLocal(std::move(client));
  FImpl->QueueCv.wait(lock, [&] { return request->Done; });
  TRunOutcome outcome = request->Outcome;
  lock.unlock();
  // Here, not on the worker: a slow view must not hold up the runs queued behind.
  FImpl->Outbox->WaitDelivered();
  return outcome;
}

std::string TRunService::RunRemote(std::string client) {
  TImpl& impl = *FImpl;
  std::unique_lock lock(impl.QueueMutex);
  if (impl.Stopped) return kRunSucceeded;
  ++impl.RemoteCallers;
  struct TLeave {
    TImpl& Impl;
    ~TLeave() {
      std::lock_guard lock(Impl.QueueMutex);
      --Impl.RemoteCallers;
      Impl.QueueCv.notify_all();
    }
  } leave{impl};
  const TTurnQueue::TTicket ticket = impl.Turns.Join();
  impl.RemoteWaiting.insert(ticket);
  lock.unlock();
  // Stop takes the ticket out of the queue: then no turn comes.
  const bool turn = impl.Turns.Await(ticket);
  lock.lock();
  impl.RemoteWaiting.erase(ticket);
  if (!turn || impl.Stopped) {
    lock.unlock();
    if (turn) impl.Turns.End();
    return kRunSucceeded;
  }
  std::shared_ptr<TImportRunner> runner = impl.BeginTurn();
  lock.unlock();
  std::exception_ptr escaped;
  TRunOutcome outcome = impl.Perform(TRunOrigin::Remote, client, *runner, &escaped);
  runner.reset();
  impl.Outbox->Push(TEndedReport{outcome});
  impl.EndTurn();
  if (escaped) std::rethrow_exception(escaped);
  return outcome.Result;
}

bool TRunService::Running() const {
  std::lock_guard lock(FImpl->QueueMutex);
  return FImpl->Busy;
}

std::size_t TRunService::Waiting() const {
  std::lock_guard lock(FImpl->QueueMutex);
  return FImpl->Local.size() + FImpl->RemoteWaiting.size();
}

void TRunService::WaitDelivered() { FImpl->Outbox->WaitDelivered(); }

void TRunService::Stop() { FImpl->Stop(); }

void TRunService::Shutdown() {
  TImpl& impl = *FImpl;
  {
    std::unique_lock lock(impl.QueueMutex);
    if (impl.ShutDown) return;
    impl.ShutDown = true;
  }
  impl.Stop();
  {
    std::unique_lock lock(impl.QueueMutex);
    impl.QueueCv.wait(lock, [&] { return !impl.Busy && impl.RemoteCallers == 0; });
    impl.WorkerQuit = true;
    impl.QueueCv.notify_all();
  }
  if (impl.Worker.joinable()) impl.Worker.join();
  impl.Outbox->Close();
}

TProgress TRunService::Progress() const { return FImpl->Outbox->Progress(); }

}  // namespace converter
