#pragma once
// The converter's run lifecycle, shared by every front end (the Qt window, the Win32
// window, `karbex serve` and `karbex import`): the runner and its replacement when the
// configuration is read again, the queue of runs, stopping, the progress count and the
// login guard of the remote account. A front end connects one view (TRunView) and only
// wires its widgets or its terminal to what the view receives.
//
// Runs. One run at a time in the whole program, served in order of arrival, whatever
// asked for it (the program's one queue of turns, turn_queue.h, which a lone
// ImportDocument and a runner used on its own wait in too):
//   - a local run (a window's menu item, `karbex import`) is asked for with RequestRun
//     (returns at once) or RunAndWait, and is performed on the service's own worker
//     thread, so a window's event loop never waits for its turn;
//   - a remote run (a client's ext command) is performed by RunRemote on the calling
//     connection thread once its turn comes; its result text is the client's reply.
// A run reads the root list of the runner that is current when it starts; a run under
// way when Configure replaces the runner finishes on the runner it started with.
//
// Reports. Everything a run or the login guard reports is queued and handed to the
// view on the service's delivery thread, one call at a time, in the order reported.
// A run never waits for the view: a slow view (a busy GUI thread, a blocked terminal)
// only lets the queue grow. Consecutive progress reports the view has not yet taken are
// merged into one (the latest value, with the number of steps it stands for). Nothing
// is ever called on the thread of a caller of the service.
//
// Stopping. Stop: runs under way end after their current document (no closing line),
// runs still queued are dropped (a dropped remote run returns kRunSucceeded without
// running, as a run asked for during shutdown always has), and later requests are
// refused. Shutdown: Stop, then wait until no run is in progress (remote runs on
// connection threads included), deliver what is queued, and let the view go. The
// destructor shuts down. Never call Shutdown, RunAndWait, WaitDelivered or the
// destructor from inside a view call (they wait for the delivery thread); RequestRun,
// Stop and SetView may be used there.
//
// Ownership: hold the service by shared_ptr and let the command server's handlers hold
// it too (StartRemoteTrigger in remote_trigger.h does): a connection thread may outlive
// the front end while it is inside a run.
//
// Standard C++ and platform headers only: built for every target, with or without Qt.

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "converter/core/config.h"
#include "converter/core/import_runner.h"
#include "converter/core/login_guard.h"

namespace converter {

// The progress bar's value: completed parts 0..20, shown as count × 5 percent. A step
// at 20 parts starts again at 1 (25 steps end at 25 %); every run ends by emptying it.
class TProgress {
public:
  static constexpr int kParts = 20;

  constexpr TProgress() = default;
  // count is clamped into 0..kParts.
  constexpr explicit TProgress(int count) : FCount(count < 0 ? 0 : count > kParts ? kParts : count) {}

  // One part more, wrapping after kParts.
  constexpr void Step() noexcept { FCount = FCount == kParts ? 1 : FCount + 1; }
  constexpr void Reset() noexcept { FCount = 0; }

  constexpr int Count() const noexcept { return FCount; }
  constexpr int Percent() const noexcept { return FCount * 5; }
  // The bar's text: the percentage followed by "%", e.g. "35%".
  std::string Text() const { return std::to_string(Percent()) + "%"; }

  constexpr bool operator==(const TProgress&) const = default;

private:
  int FCount = 0;
};

enum class TRunOrigin {
  Local,   // RequestRun / RunAndWait: a menu item or `karbex import`
  Remote,  // RunRemote: a client of the command server
};

// How a run ended, as RunEnded and RunAndWait tell it.
struct TRunOutcome {
  TRunOrigin Origin = TRunOrigin::Local;
  std::string Result;      // kRunSucceeded, or the message of a failure that ended the run
  bool Completed = false;  // false: stopped for shutdown, or ended by a failure
  TRunStats Stats;
};

// What a front end receives. Every call arrives on the service's delivery thread (never
// the GUI thread): a window hands each call to its GUI thread without waiting (a posted
// event or message) and returns. Calls never overlap and arrive in report order.
class TRunView {
public:
  virtual ~TRunView() = default;

  // One log line's text (GBK bytes, no time stamp) and the time it was reported, for
  // the stamp "[date time] " the line is shown with (log_line.h).
  virtual void Log(const std::string& text, std::time_t when) = 0;

  // The progress bar's new value. steps: how many steps led to it since the previous
  // call (more than one when reports were merged). A value of 0 parts means the bar was
  // emptied (the end of a run; no step ever leads to 0).
  virtual void Progress(TProgress value, std::size_t steps) = 0;

  // A run begins and ends; a window greys its menu run item between the two for a
  // local run (it may grey it already when RequestRun returns true: a local run waiting
  // behind a remote one has not started yet).
  virtual void RunStarted(TRunOrigin origin) { (void)origin; }
  virtual void RunEnded(const TRunOutcome& outcome) { (void)outcome; }

  // A folder's matches were counted before its documents are handled (for a progress
  // line that says how far a run is).
  virtual void FolderCounted(const std::string& folder, std::size_t matches) {
    (void)folder;
    (void)matches;
  }
};

struct TRunServiceOptions {
  // The login guard's throttle, clock and wait (tests put their own).
  TLoginThrottlePolicy LoginPolicy{};
  TLoginGuard::TNow Now = nullptr;
  TLoginGuard::TSleep Sleep = nullptr;
};

class TRunService {
  struct TImpl;

public:
  TRunService(std::string rootList, TRemoteAccount account, TRunServiceOptions options = {});
  ~TRunService();
  TRunService(const TRunService&) = delete;
  TRunService& operator=(const TRunService&) = delete;

  // Connects the front end's output; null disconnects. While no view is connected,
  // reports are dropped. Once SetView returns, the previous view is not called again.
  void SetView(std::shared_ptr<TRunView> view);

  // A re-read configuration: later runs use a new runner over rootList, later logins
  // the new account. Runs and login checks under way finish with what they started on.
  void Configure(std::string rootList, TRemoteAccount account);

  // The current runner (for its root list, a lone ImportDocument, or a test's trace
  // hook) and the login guard of the remote account (its failures are logged to the view).
  std::shared_ptr<TImportRunner> Runner() const;
  std::string RootList() const;
  std::shared_ptr<TLoginGuard> LoginGuard() const;

  // A front end's own log line (a re-read configuration, its start), queued with the
  // runs' reports so that it shows in order with them.
  void Log(const std::string& text);

  // Who asked for a run, for the line that begins it: "Import run started by " + client.
  // Empty: no such line (`karbex import` says nothing of itself).

  // Queues one local run and returns at once. False (nothing queued) when a local run
  // is already queued or under way (it will find the same documents) or after Stop.
  bool RequestRun(std::string client = {});

  // Queues one local run (even when another local run is queued) and waits for its end
  // and for the delivery of its reports. After Stop, or dropped by it: an outcome with
  // Completed false and an empty Result, without a run.
  TRunOutcome RunAndWait(std::string client = {});

  // The remote run of a client's ext command: waits for its turn, performs the run on
  // the calling thread and returns its result text (kRunSucceeded). A failure that
  // escapes the run passes on to the caller (the command server answers with it).
  std::string RunRemote(std::string client = {});

  // True from a run's start to its end, queued ones not counted.
  bool Running() const;
  // Runs queued and not yet started, local and remote.
  std::size_t Waiting() const;

  // Waits until every report queued so far has been handed to the view (or dropped for
  // want of one).
  void WaitDelivered();

  void Stop();
  void Shutdown();

  // The progress value as the reports so far have set it.
  TProgress Progress() const;

private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace converter
