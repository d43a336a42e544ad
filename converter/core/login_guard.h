#pragma once
// The remote login check as the network sees it: the account, a growing delay for an
// address that keeps failing, and a log line for every login, failed or not.
//
// Throttle. Attempts are counted per peer address when they are admitted, before their
// check, so that attempts sent at once count as much as attempts one after another.
// After FreeFailures of them, every further attempt from that address waits for a slot:
// the slots are spaced by a delay that doubles with each attempt, from FirstDelay up to
// MaxDelay, and a failed check pushes the next slot that far past its end, so parallel
// connections from one address gain nothing. An attempt whose slot lies further than
// MaxDelay ahead is refused without a check (and not counted). A success resets the
// address; an address that stays quiet for Forget is forgotten. Other addresses are never
// held up by the throttle, so a guesser cannot lock the account's owner out.
//
// Checks. At most kCheckSlots checks run at once (each takes tens of MB); waiting ones
// are served one address at a time in turn, so an address with a long queue of its own
// delays another by no more than the checks already running.
//
// Thread safety: all operations may run on many connection threads at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "converter/core/config.h"
#include "converter/core/run_reporter.h"

namespace converter {

struct TLoginThrottlePolicy {
  int FreeFailures = 3;
  std::chrono::milliseconds FirstDelay{1000};
  std::chrono::milliseconds MaxDelay{30000};
  std::chrono::milliseconds Forget{15 * 60 * 1000};
  std::size_t MaxAddresses = 4096;  // the oldest is dropped beyond this
};

class TLoginThrottle {
public:
  using TClock = std::chrono::steady_clock;
  explicit TLoginThrottle(TLoginThrottlePolicy policy = {}) : FPolicy(policy) {}

  // Counts an attempt from address and says how long it must wait before its check,
  // reserving its slot; nullopt when it is to be refused unchecked.
  std::optional<std::chrono::milliseconds> Admit(const std::string& address, TClock::time_point now);
  // The check of an admitted attempt failed at now.
  void Failed(const std::string& address, TClock::time_point now);
  void Succeeded(const std::string& address);
  // True once per MaxDelay for an address: whether an unchecked refusal is worth a log line.
  bool NoteRefusal(const std::string& address, TClock::time_point now);

private:
  struct TEntry {
    int Attempts = 0;  // admitted since the last success
    TClock::time_point NextSlot{};
    TClock::time_point LastSeen{};
    std::optional<TClock::time_point> LastRefusalNoted;
  };
  std::chrono::milliseconds DelayAfter(int attempts) const;
  TEntry& EntryFor(const std::string& address, TClock::time_point now);
  void Forget(TClock::time_point now);

  const TLoginThrottlePolicy FPolicy;
  std::mutex FMutex;
  std::map<std::string, TEntry> FEntries;
  TClock::time_point FLastSweep{};
};

// Checks run at once, at most.
inline constexpr int kCheckSlots = 2;

// A login whose connection was closed (a stop, or room made for another) while it waited
// for its turn: it ends unchecked.
class TLoginCancelled : public std::runtime_error {
public:
  TLoginCancelled() : std::runtime_error("Login check cancelled.") {}
};

// Slots taken one address at a time in turn: a slot that comes free goes to the oldest
// waiter of the address after the one served last.
class TFairSlots {
public:
  using TCancelled = std::function<bool()>;
  explicit TFairSlots(int count) : FFree(count) {}
  // Waits for a slot. Raises TLoginCancelled when cancelled (looked at while waiting, a
  // few times a second) turns true first.
  void Acquire(const std::string& address, const TCancelled& cancelled);
  void Release();
  // Callers waiting right now.
  std::size_t Waiting();

private:
  struct TWaiter {
    bool Granted = false;
  };
  void GrantLocked();

  std::mutex FMutex;
  std::condition_variable FChanged;
  int FFree;
  std::map<std::string, std::deque<TWaiter*>> FQueues;  // per address, oldest first
  std::string FLastServed;
};

// The user name as a log line may show it: printable ASCII as is, a backslash and every
// other byte as \xNN, at most 64 characters of it, then "...".
std::string SanitizedName(const std::string& name);

class TLoginGuard {
public:
  using TClock = TLoginThrottle::TClock;
  using TNow = std::function<TClock::time_point()>;
  using TSleep = std::function<void(std::chrono::milliseconds)>;

  // log may be null (logins are then not logged). now and sleep are the clock
  // and the wait; tests put their own.
  TLoginGuard(TRemoteAccount account, std::shared_ptr<TRunReporter> log, TLoginThrottlePolicy policy = {},
              TNow now = nullptr, TSleep sleep = nullptr);

  // Replaces the account (a re-read configuration); checks under way finish with the old.
  void SetAccount(TRemoteAccount account);
  TRemoteAccount Account() const;

  // The login check for a client at address (its numeric peer address). cancelled, when
  // given, is looked at while the attempt waits (for its slot in the throttle, for a
  // check slot): once it is true the wait ends with TLoginCancelled, unchecked.
  using TCancelled = TFairSlots::TCancelled;
  bool Check(const std::string& address, const std::string& user, const std::string& password,
             const TCancelled& cancelled = nullptr);

private:
  void Log(const std::string& text) const;
  void Wait(std::chrono::milliseconds duration, const TCancelled& cancelled);

  mutable std::mutex FAccountMutex;
  TRemoteAccount FAccount;
  std::shared_ptr<TRunReporter> FLog;
  TLoginThrottle FThrottle;
  TFairSlots FSlots{kCheckSlots};
  TNow FNow;
  TSleep FSleep;
};

}  // namespace converter
