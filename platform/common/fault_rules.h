#pragma once
// The rule engine behind platform/fault_injection.h, one for every backend: the rule
// list, path matching, the decision on each call, the counts, and the one lock that the
// API and the hooks share. It defines AddRule, Matches, Fired, FirstFired, CallName and
// Reset; the backend defines the rest of that header (the power-cut model) and, below,
// what only its OS knows: how a path becomes the form rules compare, how its calls are
// named, and how its table of calls is swapped.
//
// A backend's hook runs as: take Lock(), Decide() on the call with the paths it acts on,
// and either fail with the error number Decide returns (as errno, or mapped to its own
// error code) or make the real call. Everything the backend keeps beside the table
// (descriptor paths, the power-cut model) is guarded by the same lock.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/fault_injection.h"

namespace platform::faults::rules {

using TGuard = std::unique_lock<std::mutex>;

// The one lock of the API, the hooks and the backend's bookkeeping.
std::mutex& Lock();

// Under the lock: counts the call against every rule of its kind whose path is path or
// otherPath (a rename's second path), and returns the error number of the first rule
// added that fires, or 0. When a firing rule cuts the power, CutPowerLocked ends the
// process here.
int Decide(TCall call, const std::string& path, const std::string& otherPath = {});

// Under the lock: the backend's hooks in place, when they are not yet.
void HookLocked();

// Normalising, the part both systems share: root followed by the parts of rest, with
// "." and empty parts dropped and ".." taking its parent away (never above root); just
// root + "/" when no part is left. Parts are separated by '/'.
std::string JoinParts(const std::string& root, const std::string& rest);

// path is folder or lies below it; both normalised, so that only a root ends in '/'.
bool AtOrBelow(const std::string& path, const std::string& folder);

// A call kind's name in the backend's own terms; a backend's table lists every kind in
// the order of TCall, which CallNamesInOrder checks at compile time.
struct TCallName {
  TCall Call;
  const char* Name;
};
template <std::size_t N>
constexpr bool CallNamesInOrder(const TCallName (&names)[N]) {
  if (N != static_cast<std::size_t>(kCallKinds)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(names[i].Call) != i) return false;
  }
  return true;
}

// ---- what each backend defines ----

// Its names of the call kinds, in the order of TCall (see CallNamesInOrder).
extern const TCallName kCallNames[kCallKinds];

// The form in which rules compare paths: absolute, '/' between parts, no ".", ".." or
// doubled separators, nothing on the disk looked at; a root alone ends in '/'.
std::string NormalisePath(const std::string& path);

// A rule's path that names a folder and so matches everything below it.
bool NamesFolder(const std::string& rulePath);

// Under the lock: swap the hooked table in; and back to the real calls, forgetting every
// path and model kept beside it.
void InstallHooksLocked();
void RemoveHooksLocked();

// Under the lock, from Decide: what a rule that cuts the power does.
[[noreturn]] void CutPowerLocked();

}  // namespace platform::faults::rules
