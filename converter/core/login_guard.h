#pragma once
// The remote login check as the network sees it: the account, a growing delay for an
// address that keeps failing, and a log line for every failed login.
//
// Throttle. Failures are counted per peer address. After FreeFailures of them, every
// further attempt from that address waits for a slot: the slots are spaced by a delay
// that doubles with each failure, from FirstDelay up to MaxDelay, so parallel connections
// from one address gain nothing. An attempt whose slot lies further than MaxDelay ahead is
// refused without a check. A success resets the address; an address that stays quiet for
// Forget is forgotten. Other addresses are never held up, so a guesser cannot lock the
// account's owner out.
//
// Thread safety: all operations may run on many connection threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // How long an attempt from address must wait before its check, reserving its slot;
  // nullopt when it is to be refused unchecked.
  std::optional<std::chrono::milliseconds> Admit(const std::string& address, TClock::time_point now);
  void Failed(const std::string& address, TClock::time_point now);
  void Succeeded(const std::string& address);
  // True once per MaxDelay for an address: whether an unchecked refusal is worth a log line.
  bool NoteRefusal(const std::string& address, TClock::time_point now);

private:
  struct TEntry {
    int Failures = 0;
    TClock::time_point NextSlot{};
    TClock::time_point LastSeen{};
    std::optional<TClock::time_point> LastRefusalNoted;
  };
  std::chrono::milliseconds DelayAfter(int failures) const;
  TEntry& EntryFor(const std::string& address, TClock::time_point now);
  void Forget(TClock::time_point now);

  const TLoginThrottlePolicy FPolicy;
  std::mutex FMutex;
  std::map<std::string, TEntry> FEntries;
  TClock::time_point FLastSweep{};
};

// The user name as a log line may show it: printable ASCII as is, a backslash and every
// other byte as \xNN, at most 64 characters of it, then "...".
std::string SanitizedName(const std::string& name);

class TLoginGuard {
public:
  using TClock = TLoginThrottle::TClock;
  using TNow = std::function<TClock::time_point()>;
  using TSleep = std::function<void(std::chrono::milliseconds)>;

  // log may be null (failed logins are then not logged). now and sleep are the clock
  // and the wait; tests put their own.
  TLoginGuard(TRemoteAccount account, std::shared_ptr<TRunReporter> log,
              TLoginThrottlePolicy policy = {}, TNow now = nullptr, TSleep sleep = nullptr);

  // Replaces the account (a re-read configuration); checks under way finish with the old.
  void SetAccount(TRemoteAccount account);
  TRemoteAccount Account() const;

  // The login check for a client at address (its numeric peer address).
  bool Check(const std::string& address, const std::string& user, const std::string& password);

private:
  void Log(const std::string& text) const;

  mutable std::mutex FAccountMutex;
  TRemoteAccount FAccount;
  std::shared_ptr<TRunReporter> FLog;
  TLoginThrottle FThrottle;
  TNow FNow;
  TSleep FSleep;
};

}  // namespace converter
