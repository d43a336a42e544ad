// The rule engine of platform/fault_injection.h, the same for every backend (see
// platform/common/fault_rules.h). No OS call here: paths arrive normalised by the backend.
#include "platform/common/fault_rules.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace platform::faults {
namespace rules {
namespace {

// A rule with its counts; its index in TState::Rules is the number AddRule hands out, so entries
// are only appended or cleared together.
struct TRuleState {
  TRule Rule;
  std::string Path;  // normalised; empty: any
  bool Folder = false;
  std::uint64_t Matches = 0;
  std::uint64_t Fired = 0;
  std::string FirstFired;  // the call that fired the rule first

  bool MatchesPath(const std::string& path) const {
    if (Path.empty()) return true;
    // An empty call path matches only rules that name no path.
    if (path.empty()) return false;
    return Folder ? AtOrBelow(path, Path) : path == Path;
  }
};

struct TState {
  std::mutex Lock;
  bool Hooked = false;
  std::vector<TRuleState> Rules;
};

TState& State() {
  static TState state;
  return state;
}

// The caller holds the lock and keeps it while using the reference, since AddRule may reallocate
// the vector.
const TRuleState& RuleAt(TState& state, int rule) {
  if (rule < 0 || static_cast<std::size_t>(rule) >= state.Rules.size()) {
    throw std::out_of_range("no fault rule " + std::to_string(rule));
  }
  return state.Rules[static_cast<std::size_t>(rule)];
}

}  // namespace

std::mutex& Lock() { return State().Lock; }

int Decide(TCall call, const std::string& path, const std::string& otherPath) {
  int error = 0;
  bool cut = false;
  for (auto& rule : State().Rules) {
    if (!rule.Rule.Calls.Has(call)) continue;
    // A call whose two paths both match still counts once.
    if (!rule.MatchesPath(path) && (otherPath.empty() || !rule.MatchesPath(otherPath))) continue;
    ++rule.Matches;
    const std::uint64_t nth = rule.Rule.Nth;
    // With Nth 3 the third match fires, and the fourth too only with FromThenOn; with Nth 0 the
    // rule counts matches but never fires.
    if (nth == 0 || rule.Matches < nth || (rule.Matches > nth && !rule.Rule.FromThenOn)) continue;
    ++rule.Fired;
    if (rule.FirstFired.empty()) rule.FirstFired = std::string(CallName(call)) + " " + path;
    if (rule.Rule.Action == TAction::PowerCut) {
      cut = true;
    } else if (error == 0) {
      error = rule.Rule.Error;
    }
  }
  // Cutting the power waits until the loop has counted the call against every rule, and it
  // overrides any error chosen, since CutPowerLocked does not return.
  if (cut) CutPowerLocked();
  return error;
}

void HookLocked() {
  TState& state = State();
  if (state.Hooked) return;
  InstallHooksLocked();
  // Set only after the install returns, so that one that throws is tried again when the next rule
  // is added.
  state.Hooked = true;
}

// Works as a stack of parts: with root "c:", the rest "a/./b/../d" leaves a and d and gives
// "c:/a/d"; a ".." on an empty stack is dropped.
std::string JoinParts(const std::string& root, const std::string& rest) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = end + 1;
  }
  std::string out = root;
  for (const auto& part : parts) out += "/" + part;
  if (parts.empty()) out += "/";
  return out;
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
  // A root ("/", "c:/") holds every path that starts with it.
  if (!folder.empty() && folder.back() == '/') return path.compare(0, folder.size(), folder) == 0;
  // The character after the prefix must be '/', or "/tmp/ab" would count as lying below "/tmp/a".
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace rules

using rules::RuleAt;
using rules::State;
using rules::TGuard;

const char* CallName(TCall call) {
  const auto at = static_cast<std::size_t>(call);
  return at < static_cast<std::size_t>(kCallKinds) ? rules::kCallNames[at].Name : "?";
}

int AddRule(const TRule& rule) {
  auto& state = State();
  TGuard guard(state.Lock);
  rules::TRuleState added;
  added.Rule = rule;
  if (!rule.Path.empty()) {
    added.Folder = rules::NamesFolder(rule.Path);
    added.Path = rules::NormalisePath(rule.Path);
  }
  state.Rules.push_back(std::move(added));
  rules::HookLocked();
  return static_cast<int>(state.Rules.size() - 1);
}

std::uint64_t Matches(int rule) {
  auto& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).Matches;
}

std::uint64_t Fired(int rule) {
  auto& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).Fired;
}

std::string FirstFired(int rule) {
  auto& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).FirstFired;
}

// Rule numbers start again at 0 afterwards, so numbers handed out before the call must not be used
// any more.
void Reset() {
  auto& state = State();
  TGuard guard(state.Lock);
  rules::RemoveHooksLocked();
  state.Hooked = false;
  state.Rules.clear();
}

}  // namespace platform::faults
