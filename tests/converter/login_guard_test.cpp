// The remote login check as the network sees it: the cost of every refusal, the delay
// for an address that keeps failing, and the log of failures.
#include "converter/core/login_guard.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "site_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using converter::TFairSlots;
using converter::TLoginCancelled;
using converter::TLoginGuard;
using converter::TLoginThrottle;
using converter::TLoginThrottlePolicy;
using converter::TRemoteAccount;

// "$argon2id$v=19$m=65536,t=2,p=1$" of a hash string: what sets the cost of its check.
std::string Cost(const std::string& hash) {
  std::size_t at = 0;
  for (int i = 0; i < 4 && at != std::string::npos; ++i) at = hash.find('$', at) + 1;
  return hash.substr(0, at);
}

// A cheap hash, so that tests that check many logins stay quick.
std::string CheapHash(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(0, crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                 crypto_pwhash_MEMLIMIT_MIN));
  return out;
}

const std::string kHash = converter::HashPassword("right one");

TEST(RemoteAccount, EveryRefusalPaysForOneCheckOfTheSameCost) {
  struct TCase {
    const char* Name;
    std::string User;
    std::string Password;
    bool Accepted;
    bool OwnHash;  // checked against the account's own hash (else a dummy)
  };
  const std::vector<TCase> cases = {
      {"right", "ops", "right one", true, true},
      {"wrong password", "ops", "wrong", false, true},
      {"unknown name", "root", "right one", false, false},
      {"name differs in case", "OPS", "right one", false, false},
      {"name is a prefix", "op", "right one", false, false},
      {"name with a NUL", "ops\0"s, "right one", false, false},
      {"empty name and password", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRemoteAccount account("ops", kHash);
    std::vector<std::string> checked;
    account.SetVerifyObserver([&](const std::string& hash) { checked.push_back(hash); });
    EXPECT_EQ(c.Accepted, account.Check(c.User, c.Password));
    ASSERT_EQ(1u, checked.size());
    EXPECT_EQ(Cost(kHash), Cost(checked[0]));
    EXPECT_EQ(c.OwnHash, checked[0] == kHash);
  }

  // No account at all costs the same as well.
  TRemoteAccount none;
  std::vector<std::string> checked;
  none.SetVerifyObserver([&](const std::string& hash) { checked.push_back(hash); });
  EXPECT_FALSE(none.Check("ops", "right one"));
  ASSERT_EQ(1u, checked.size());
  EXPECT_EQ(Cost(kHash), Cost(checked[0]));
}

TEST(RemoteAccount, AnAccountOfAnotherCostGetsADummyOfThatCost) {
  const std::string cheap = CheapHash("pw");
  ASSERT_NE(Cost(kHash), Cost(cheap));
  TRemoteAccount account("ops", cheap);
  std::vector<std::string> checked;
  account.SetVerifyObserver([&](const std::string& hash) { checked.push_back(hash); });
  EXPECT_FALSE(account.Check("nobody", "pw"));
  EXPECT_FALSE(account.Check("nobody", "pw"));
  ASSERT_EQ(2u, checked.size());
  EXPECT_EQ(Cost(cheap), Cost(checked[0]));
  EXPECT_NE(cheap, checked[0]);
  EXPECT_EQ(checked[0], checked[1]);  // made once
  EXPECT_TRUE(account.Check("ops", "pw"));
}

TEST(RemoteAccount, AnEmptyPasswordNeverLogsIn) {
  // A hash of the empty password, as an older `karbex passwd` could print.
  TRemoteAccount account("ops", CheapHash(""));
  EXPECT_FALSE(account.Check("ops", ""));
  EXPECT_THROW(converter::HashPassword(""), std::invalid_argument);
}

// ---- the throttle

constexpr TLoginThrottlePolicy kPolicy{3, 1000ms, 8000ms, 60000ms, 4096};

TEST(LoginThrottle, RepeatedFailuresFromOneAddressWaitLongerUpToTheCap) {
  TLoginThrottle throttle(kPolicy);
  auto now = TLoginThrottle::TClock::time_point{} + 1h;
  std::vector<std::chrono::milliseconds> waits;
  for (int attempt = 0; attempt < 12; ++attempt) {
    auto wait = throttle.Admit("10.0.0.1", now);
    ASSERT_TRUE(wait.has_value()) << attempt;  // one at a time is never refused outright
    waits.push_back(*wait);
    now += *wait + 10ms;  // the check itself
    throttle.Failed("10.0.0.1", now);
    // Another address is never held up.
    EXPECT_EQ(0ms, throttle.Admit("10.0.0.2", now));
    throttle.Succeeded("10.0.0.2");
  }
  for (int i = 0; i < kPolicy.FreeFailures; ++i) EXPECT_EQ(0ms, waits[i]) << i;
  EXPECT_GE(waits[3], kPolicy.FirstDelay);
  for (std::size_t i = 4; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], waits[i - 1]) << i;
    EXPECT_LE(waits[i], kPolicy.MaxDelay) << i;
  }
  EXPECT_GE(waits.back(), kPolicy.MaxDelay - 10ms);

  // A success resets the address.
  throttle.Succeeded("10.0.0.1");
  EXPECT_EQ(0ms, throttle.Admit("10.0.0.1", now));
}

TEST(LoginThrottle, ParallelAttemptsFromOneAddressAreCountedWhenAdmitted) {
  TLoginThrottle throttle(kPolicy);
  auto now = TLoginThrottle::TClock::time_point{} + 1h;
  std::vector<std::chrono::milliseconds> waits;
  int refused = 0;
  // Three hundred connections ask at the same moment, none of them checked yet: only
  // the free ones go at once, a few more are spaced, the rest refused.
  for (int i = 0; i < 300; ++i) {
    if (auto wait = throttle.Admit("10.0.0.1", now)) {
      waits.push_back(*wait);
    } else {
      ++refused;
    }
  }
  ASSERT_GT(waits.size(), static_cast<std::size_t>(kPolicy.FreeFailures) + 1);
  for (int i = 0; i < kPolicy.FreeFailures; ++i) EXPECT_EQ(0ms, waits[i]) << i;
  for (std::size_t i = kPolicy.FreeFailures; i < waits.size(); ++i) {
    EXPECT_GE(waits[i] - waits[i - 1], kPolicy.FirstDelay) << i;
  }
  EXPECT_LE(waits.back(), kPolicy.MaxDelay);
  EXPECT_LT(waits.size(), 10u);  // delays double: a handful fit within MaxDelay
  EXPECT_EQ(300, refused + static_cast<int>(waits.size()));

  // Quiet for the forget time: forgotten.
  now += kPolicy.Forget + kPolicy.MaxDelay;
  throttle.Failed("10.0.0.9", now);  // any later activity sweeps
  EXPECT_EQ(0ms, throttle.Admit("10.0.0.1", now));
}

TEST(LoginThrottle, TheTableOfAddressesStaysBounded) {
  TLoginThrottlePolicy policy = kPolicy;
  policy.MaxAddresses = 8;
  TLoginThrottle throttle(policy);
  auto now = TLoginThrottle::TClock::time_point{} + 1h;
  for (int i = 0; i < kPolicy.FreeFailures; ++i) throttle.Admit("10.0.0.1", now);
  ASSERT_GT(*throttle.Admit("10.0.0.1", now), 0ms);
  for (int n = 0; n < 100; ++n) {
    now += 1ms;
    throttle.Failed("10.1.0." + std::to_string(n), now);
  }
  // The oldest entry made room: its failures are gone with it.
  EXPECT_EQ(0ms, throttle.Admit("10.0.0.1", now));
}

// ---- the guard: throttle, account and log together

struct TFakeTime {
  TLoginGuard::TClock::time_point Now = TLoginGuard::TClock::time_point{} + 1h;
  std::vector<std::chrono::milliseconds> Slept;
};

TEST(LoginGuard, FailuresAreLoggedSlowedAndNeverLockOthersOut) {
  auto log = std::make_shared<testsite::TRecordingReporter>();
  auto time = std::make_shared<TFakeTime>();
  TRemoteAccount account("ops", CheapHash("right one"));
  int checks = 0;
  account.SetVerifyObserver([&](const std::string&) { ++checks; });
  TLoginGuard guard(
      account, log, kPolicy, [time] { return time->Now; },
      [time](std::chrono::milliseconds d) {
        time->Slept.push_back(d);
        time->Now += d;
      });
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(guard.Check("10.0.0.1", "ops", "guess " + std::to_string(i)));
  EXPECT_EQ(6, checks);
  ASSERT_GE(time->Slept.size(), 3u);  // the 4th to 6th attempts waited
  // The owner, elsewhere, gets in at once.
  std::size_t slept = time->Slept.size();
  EXPECT_TRUE(guard.Check("10.0.0.2", "ops", "right one"));
  EXPECT_EQ(slept, time->Slept.size());
  // From the guessing address the right password still works, after its wait, and resets it.
  EXPECT_TRUE(guard.Check("10.0.0.1", "ops", "right one"));
  EXPECT_GT(time->Slept.size(), slept);
  slept = time->Slept.size();
  EXPECT_FALSE(guard.Check("10.0.0.1", "ops", "again"));
  EXPECT_EQ(slept, time->Slept.size());

  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) expected.push_back("log:Remote login failed: user \"ops\" from 10.0.0.1");
  // Accepted logins are logged too, with their address.
  expected.push_back("log:Remote login: user \"ops\" from 10.0.0.2");
  expected.push_back("log:Remote login: user \"ops\" from 10.0.0.1");
  expected.push_back("log:Remote login failed: user \"ops\" from 10.0.0.1");
  EXPECT_EQ(expected, log->Events());
  for (const auto& line : log->Events()) {
    EXPECT_EQ(std::string::npos, line.find("guess")) << line;
    EXPECT_EQ(std::string::npos, line.find("again")) << line;
  }
}

TEST(LoginGuard, AnAddressTooFarBehindIsRefusedUncheckedAndLoggedOnce) {
  auto log = std::make_shared<testsite::TRecordingReporter>();
  TRemoteAccount account("ops", CheapHash("right one"));
  int checks = 0;
  account.SetVerifyObserver([&](const std::string&) { ++checks; });
  auto now = TLoginGuard::TClock::time_point{} + 1h;
  // The clock stands still and nobody really waits: as many connections at one moment.
  TLoginGuard guard(
      account, log, kPolicy, [&] { return now; }, [](std::chrono::milliseconds) {});
  int accepted = 0;
  for (int i = 0; i < 40; ++i) accepted += guard.Check("10.0.0.1", "ops", i < 30 ? "wrong" : "right one");
  EXPECT_LT(checks, 40);
  EXPECT_EQ(0, accepted);  // the right one came when the address was far behind
  auto events = log->Events();
  auto unchecked = std::count_if(events.begin(), events.end(),
                                 [](const std::string& e) { return e.find("refused unchecked") != std::string::npos; });
  EXPECT_EQ(1, unchecked);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(events.size()), checks + unchecked);
  // Another address is not affected.
  EXPECT_TRUE(guard.Check("10.0.0.2", "ops", "right one"));
}

TEST(LoginGuard, WrongPasswordsSentAtOnceFromOneAddressAreNotAllChecked) {
  TRemoteAccount account("ops", CheapHash("right one"));
  std::atomic<int> checks{0};
  account.SetVerifyObserver([&](const std::string&) { ++checks; });
  auto now = TLoginGuard::TClock::time_point{} + 1h;
  // The clock stands still and nobody really waits: every attempt arrives at one moment,
  // before any check has ended.
  TLoginGuard guard(
      account, nullptr, kPolicy, [&] { return now; }, [](std::chrono::milliseconds) {});
  std::vector<std::thread> guessers;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 60; ++i) {
    guessers.emplace_back([&, i] { accepted += guard.Check("10.0.0.1", "ops", "guess " + std::to_string(i)); });
  }
  for (auto& t : guessers) t.join();
  EXPECT_EQ(0, accepted.load());
  EXPECT_LE(checks.load(), 8);  // the free ones and the few spaced slots within MaxDelay
  // The right password sent after them is refused unchecked too.
  const int before = checks;
  EXPECT_FALSE(guard.Check("10.0.0.1", "ops", "right one"));
  EXPECT_EQ(before, checks.load());
  EXPECT_TRUE(guard.Check("10.0.0.2", "ops", "right one"));
}

TEST(LoginGuard, ALoginWaitingInTheThrottleEndsWhenCancelled) {
  TLoginThrottlePolicy policy = kPolicy;
  policy.FreeFailures = 1;
  policy.FirstDelay = policy.MaxDelay = 30000ms;
  TLoginGuard guard(TRemoteAccount("ops", CheapHash("right one")), nullptr, policy);
  EXPECT_FALSE(guard.Check("10.0.0.1", "ops", "wrong"));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    closed = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(guard.Check("10.0.0.1", "ops", "right one", [&] { return closed.load(); }), TLoginCancelled);
  closer.join();
  // Far less than the 30 s it was to wait (no tight bound: the machine may be busy).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// ---- the check slots

// Waits (without a time limit of its own; the test's timeout guards it) until slots has
// count callers waiting.
void AwaitWaiting(TFairSlots& slots, std::size_t count) {
  while (slots.Waiting() != count) std::this_thread::sleep_for(1ms);
}

TEST(FairSlots, AnotherAddressWaitsOnlyForTheChecksInFlight) {
  TFairSlots slots(2);
  slots.Acquire("10.0.0.1", nullptr);
  slots.Acquire("10.0.0.1", nullptr);
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto take = [&](std::string address, std::string name) {
    return std::thread([&, address, name] {
      slots.Acquire(address, nullptr);
      {
        std::lock_guard lock(orderMutex);
        order.push_back(name);
      }
    });
  };
  // A long queue of the guessing address, then the owner from another one, then another
  // stranger.
  std::vector<std::thread> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(take("10.0.0.1", "a" + std::to_string(i)));
    AwaitWaiting(slots, i + 1);
  }
  waiting.push_back(take("10.0.0.9", "owner"));
  AwaitWaiting(slots, 7);
  waiting.push_back(take("10.0.0.5", "other"));
  AwaitWaiting(slots, 8);
  // Each freed slot goes to the next address in turn, and within one address the oldest.
  for (std::size_t i = 0; i < 8; ++i) {
    slots.Release();
    // The one granted has noted itself before the next slot is freed.
    for (;;) {
      {
        std::lock_guard lock(orderMutex);
        if (order.size() == i + 1) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  for (auto& t : waiting) t.join();
  // Served last was 10.0.0.1: the turn goes on from there.
  const std::vector<std::string> expected = {"other", "owner", "a0", "a1", "a2", "a3", "a4", "a5"};
  EXPECT_EQ(expected, order);
}

TEST(FairSlots, AWaiterThatIsCancelledLeavesItsPlaceAndTakesNoSlot) {
  TFairSlots slots(1);
  slots.Acquire("10.0.0.1", nullptr);
  std::atomic<bool> closed{false};
  std::thread waiter([&] { EXPECT_THROW(slots.Acquire("10.0.0.2", [&] { return closed.load(); }), TLoginCancelled); });
  AwaitWaiting(slots, 1);
  closed = true;
  waiter.join();
  EXPECT_EQ(0u, slots.Waiting());
  // The one slot is still there for the next caller once it is freed.
  slots.Release();
  std::thread next([&] { slots.Acquire("10.0.0.3", nullptr); });
  next.join();
  slots.Release();
}

TEST(LoginGuard, UserNamesAreLoggedAsPrintableAsciiAndCut) {
  struct TCase {
    std::string Name;
    std::string Shown;
  };
  const std::vector<TCase> cases = {
      {"ops", "ops"},
      {"o\0ps"s, "o\\x00ps"},
      {"\xC3\xA9t\xE9", "\\xC3\\xA9t\\xE9"},
      {"a\\b \"c\"", "a\\x5Cb \"c\""},
      {"line\r\nbreak", "line\\x0D\\x0Abreak"},
      {std::string(200, 'x'), std::string(64, 'x') + "..."},
      {std::string(30, '\x01'), "\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01..."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Shown, converter::SanitizedName(c.Name)) << c.Shown;
  auto log = std::make_shared<testsite::TRecordingReporter>();
  TLoginGuard guard(TRemoteAccount("ops", CheapHash("pw")), log);
  EXPECT_FALSE(guard.Check("::1", "o\0ps\n"s, "secret"));
  EXPECT_EQ(std::vector<std::string>{"log:Remote login failed: user \"o\\x00ps\\x0A\" from ::1"}, log->Events());
}

}  // namespace
