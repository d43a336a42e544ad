/*
 * Slows down repeated logins per peer address and limits how many account checks run at once. A
 * login goes through TLoginGuard::Check: Admit counts it and gives its wait, Wait sleeps that out,
 * Acquire takes a check slot, the account compares the credentials, and Succeeded or Failed feeds
 * the result back to the throttle. Throttle, slots and account have a mutex each, and none of them
 * is held during the sleep or the check, which works on a copy of the account.
 */
#include "converter/core/login_guard.h"

#include <algorithm>
#include <thread>

namespace converter {

namespace {
// How often a waiting login looks whether its connection is still there.
constexpr std::chrono::milliseconds kCancelPoll{50};
}  // namespace

// With the default policy attempt 3 gives 1000 ms, 4 gives 2000, 5 gives 4000, and 8 would give
// 32000 but is cut to 30000. Limiting the doublings to 30 keeps the shift and the product within
// 64 bits.
std::chrono::milliseconds TLoginThrottle::DelayAfter(int attempts) const {
  int doublings = std::min(attempts - FPolicy.FreeFailures, 30);
  auto delay = FPolicy.FirstDelay * (std::int64_t{1} << std::max(doublings, 0));
  return std::min(delay, FPolicy.MaxDelay);
}

// Needs FMutex held. The whole table is swept at most once per quarter of FPolicy.Forget (225 s by
// default) unless it is full, so an expired entry still counts until a sweep removes it.
void TLoginThrottle::Forget(TClock::time_point now) {
  if (now - FLastSweep < FPolicy.Forget / 4 && FEntries.size() < FPolicy.MaxAddresses) return;
  FLastSweep = now;
  std::erase_if(FEntries, [&](const auto& item) { return now - item.second.LastSeen >= FPolicy.Forget; });
}

// Needs FMutex held, and the reference is good only while it stays held: a later call may erase
// the entry. Every lookup renews LastSeen, so refused attempts also keep an address from being
// forgotten.
TLoginThrottle::TEntry& TLoginThrottle::EntryFor(const std::string& address, TClock::time_point now) {
  Forget(now);
  auto found = FEntries.find(address);
  if (found == FEntries.end()) {
    if (FEntries.size() >= FPolicy.MaxAddresses && !FEntries.empty()) {
      auto oldest = std::min_element(FEntries.begin(), FEntries.end(), [](const auto& a, const auto& b) {
        return a.second.LastSeen < b.second.LastSeen;
      });
      FEntries.erase(oldest);
    }
    found = FEntries.emplace(address, TEntry{}).first;
  }
  found->second.LastSeen = now;
  return found->second;
}

std::optional<std::chrono::milliseconds> TLoginThrottle::Admit(const std::string& address, TClock::time_point now) {
  std::lock_guard lock(FMutex);
  TEntry& entry = EntryFor(address, now);
  const int attempt = entry.Attempts + 1;
  if (attempt <= FPolicy.FreeFailures) {
    entry.Attempts = attempt;
    // The last free one opens the spacing of those behind it.
    if (attempt == FPolicy.FreeFailures) entry.NextSlot = std::max(entry.NextSlot, now + DelayAfter(attempt));
    return std::chrono::milliseconds(0);
  }
  // Defaults, all attempts at time 0: the third sets NextSlot to 1 s, so the fourth waits 1 s and
  // the next ones 3, 7 and 15 s. That leaves NextSlot at 31 s, past MaxDelay, and the eighth is
  // refused with the entry's count and slot unchanged. ceil keeps a wait from ending just before
  // its slot.
  auto start = std::max(entry.NextSlot, now);
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(start - now);
  if (wait > FPolicy.MaxDelay) return std::nullopt;
  entry.Attempts = attempt;
  entry.NextSlot = start + DelayAfter(attempt);
  return wait;
}

void TLoginThrottle::Failed(const std::string& address, TClock::time_point now) {
  std::lock_guard lock(FMutex);
  TEntry& entry = EntryFor(address, now);
  // Forgotten while its check ran (a full table): the failure still counts.
  entry.Attempts = std::max(entry.Attempts, 1);
  if (entry.Attempts >= FPolicy.FreeFailures) {
    // max never moves the slot back: parallel attempts may already have reserved further ahead.
    entry.NextSlot = std::max(entry.NextSlot, now + DelayAfter(entry.Attempts));
  }
}

void TLoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(FMutex);
  FEntries.erase(address);
}

bool TLoginThrottle::NoteRefusal(const std::string& address, TClock::time_point now) {
  std::lock_guard lock(FMutex);
  TEntry& entry = EntryFor(address, now);
  if (entry.LastRefusalNoted && now - *entry.LastRefusalNoted < FPolicy.MaxDelay) return false;
  entry.LastRefusalNoted = now;
  return true;
}

// Needs FMutex held. upper_bound picks the first address after the last served one and wraps at
// the end: with A, B and C waiting and B served last, the order is C, A, B. Emptied queues are
// erased, so front() has an element to return.
void TFairSlots::GrantLocked() {
  while (FFree > 0 && !FQueues.empty()) {
    auto next = FQueues.upper_bound(FLastServed);
    if (next == FQueues.end()) next = FQueues.begin();
    next->second.front()->Granted = true;
    next->second.pop_front();
    // Copied before the erase below, which destroys the key.
    FLastServed = next->first;
    if (next->second.empty()) FQueues.erase(next);
    --FFree;
  }
  // Waiters share one condition variable and each looks at its own Granted, so all must wake.
  FChanged.notify_all();
}

void TFairSlots::Acquire(const std::string& address, const TCancelled& cancelled) {
  std::unique_lock lock(FMutex);
  // A free slot is taken directly only when nobody queues, so a newcomer cannot overtake a waiter.
  if (FFree > 0 && FQueues.empty()) {
    --FFree;
    FLastServed = address;
    return;
  }
  // Lives on this stack while the queue holds its address: GrantLocked removes it on a grant, the
  // cancel branch before throwing. Granted is tested before cancelled, so a slot already given is
  // not lost.
  TWaiter me;
  FQueues[address].push_back(&me);
  GrantLocked();
  while (!me.Granted) {
    if (cancelled && cancelled()) {
      auto queue = FQueues.find(address);
      queue->second.erase(std::find(queue->second.begin(), queue->second.end(), &me));
      if (queue->second.empty()) FQueues.erase(queue);
      throw TLoginCancelled();
    }
    if (cancelled) {
      // Nothing signals FChanged when a connection closes, hence the polling. cancelled runs with
      // FMutex held and must not call back into this object.
      FChanged.wait_for(lock, kCancelPoll);
    } else {
      FChanged.wait(lock);
    }
  }
}

void TFairSlots::Release() {
  std::lock_guard lock(FMutex);
  ++FFree;
  GrantLocked();
}

std::size_t TFairSlots::Waiting() {
  std::lock_guard lock(FMutex);
  std::size_t count = 0;
  for (const auto& [address, queue] : FQueues) count += queue.size();
  return count;
}

// The limit counts the escaped text, and an escape is never split: of twenty 0xFF bytes sixteen
// are shown, then "...". The unsigned char keeps the kHex indexes within 0 to 15.
std::string SanitizedName(const std::string& name) {
  constexpr std::size_t kShown = 64;
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    std::string piece;
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      piece = static_cast<char>(c);
    } else {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
    if (out.size() + piece.size() > kShown) return out + "...";
    out += piece;
  }
  return out;
}

TLoginGuard::TLoginGuard(TRemoteAccount account, std::shared_ptr<TRunReporter> log, TLoginThrottlePolicy policy,
                         TNow now, TSleep sleep)
    : FAccount(std::move(account)),
      FLog(std::move(log)),
      FThrottle(policy),
      FNow(now ? std::move(now) : TNow([] { return TClock::now(); })),
      FSleep(sleep ? std::move(sleep) : TSleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {}

void TLoginGuard::SetAccount(TRemoteAccount account) {
  std::lock_guard lock(FAccountMutex);
  FAccount = std::move(account);
}

TRemoteAccount TLoginGuard::Account() const {
  std::lock_guard lock(FAccountMutex);
  return FAccount;
}

void TLoginGuard::Log(const std::string& text) const {
  if (FLog) FLog->Log(text);
}

// With a cancelled function 120 ms is slept as 50, 50 and 20, with a look before each step. The
// last look stops a login closed during the final step from going on to a check slot.
void TLoginGuard::Wait(std::chrono::milliseconds duration, const TCancelled& cancelled) {
  if (!cancelled) {
    FSleep(duration);
    return;
  }
  while (duration.count() > 0) {
    if (cancelled()) throw TLoginCancelled();
    const auto step = std::min(duration, kCancelPoll);
    FSleep(step);
    duration -= step;
  }
  if (cancelled()) throw TLoginCancelled();
}

// A refusal and a wrong password both return false; only the log tells them apart. When the check
// throws, neither Failed nor Succeeded runs, but the attempt stays counted from Admit.
bool TLoginGuard::Check(const std::string& address, const std::string& user, const std::string& password,
                        const TCancelled& cancelled) {
  const std::string shownAddress = address.empty() ? std::string("an unknown address") : address;
  auto wait = FThrottle.Admit(address, FNow());
  if (!wait) {
    if (FThrottle.NoteRefusal(address, FNow())) {
      Log("Remote login refused unchecked: too many failed logins from " + shownAddress +
          "; more are refused for a while");
    }
    return false;
  }
  if (wait->count() > 0) Wait(*wait, cancelled);
  bool accepted;
  try {
    FSlots.Acquire(address, cancelled);
    // Created only after Acquire has returned, so a cancelled wait releases nothing. Its
    // destructor gives the slot back on a result and on an exception alike, before the throttle
    // and the log are touched.
    struct TSlotHeld {
      TFairSlots& Slots;
      ~TSlotHeld() { Slots.Release(); }
    } held{FSlots};
    accepted = Account().Check(user, password);
  } catch (const TLoginCancelled&) {
    // Caught first because TLoginCancelled is a std::exception too and would otherwise be logged
    // as a failed check.
    throw;
  } catch (const std::exception& e) {
    Log("Remote login not checked: user \"" + SanitizedName(user) + "\" from " + shownAddress + ": " + e.what());
    throw;
  }
  if (accepted) {
    FThrottle.Succeeded(address);
    Log("Remote login: user \"" + SanitizedName(user) + "\" from " + shownAddress);
    return true;
  }
  FThrottle.Failed(address, FNow());
  Log("Remote login failed: user \"" + SanitizedName(user) + "\" from " + shownAddress);
  return false;
}

}  // namespace converter
