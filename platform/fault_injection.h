#pragma once
// For tests only: failing disks and power cuts under the file layer.
//
// Every file-system call of the backend goes through one table of calls. The functions
// here swap hooks into that table that can fail chosen calls, count calls, and model
// what a power cut leaves on the disk. Program code never includes this header; when no
// rule and no model is set, the table holds the real calls and nothing here runs.
//
// Rules. A rule names a set of call kinds and, optionally, a path. Every call of one of
// those kinds on that path "matches" the rule and is counted (Matches). The Nth matching
// call (1-based) fires the rule: it fails with the rule's error number and does nothing,
// or it cuts the power (see below). With FromThenOn every later match fires too. Nth = 0
// never fires: the rule only counts. Rules count independently; a call that fires several
// rules fails with the error of the first one added.
//
// Paths. A rule's path is an absolute or relative path (taken against the current
// directory when the rule is added), compared after dropping "." parts, doubled '/' and
// ".." against their parent, without looking at the disk: a path ending in '/' matches
// that folder and every path below it; any other path matches itself.
// Calls on a descriptor match by the path the descriptor was opened with (the hooks keep
// a table of descriptors filled by open); a descriptor opened before any rule was added
// is looked up in /proc/self/fd. A rename matches by either of its two paths; a
// directory read by the path of its opendir. A close fails after releasing the
// descriptor, as close does.
//
// Power-cut model. StartPowerCutModel(folder) records, from then on, what of the tree
// below folder (regular files and folders; the folder itself is taken to survive) is
// durable, under these rules:
//   1. What exists below folder when recording begins is durable as it is then: names,
//      contents and permission bits.
//   2. A file's content (bytes and length) and permission bits become durable when the
//      file is synced (fsync or fdatasync on any descriptor of it). A file created since
//      recording began and never synced has an empty durable content.
//   3. A folder's entries (which name stands for which file or folder) become durable
//      when the folder itself is synced (fsync on a descriptor of the folder): creating,
//      deleting or renaming an entry is lost until then. Syncing a file does not make
//      its name durable. A folder made durable by its parent's sync, but never synced
//      itself, comes back empty.
//   4. A cut restores, below folder, exactly the durable entries, each with its durable
//      content: files created since their folder's last sync vanish, files deleted since
//      come back, renames are undone, contents and lengths roll back to their last sync.
//      Two durable names of one file come back as two links to one file.
//   5. A file changed behind the hooks' back (by a call that is not in the table) counts
//      as durable with the content it has when the hooks first see it.
//   6. Rules 3 and 4 describe TNames::Lose, a file system that loses every name change
//      its folder's sync did not cover. A real one may also have written some of them
//      ahead of the data, so a model started with TNames::Keep cuts the other way: every
//      name stands as it does at the cut (created files stay, deleted ones stay gone,
//      renames hold), and only contents roll back to their last sync (rule 2). Between
//      the two a test sees both ways a reboot can go wrong: a name lost and a name kept
//      before its data.
// A cut happens at a rule's firing call, before that call does anything, or on demand
// (PowerCut). The restore is done with the real calls, and then the process ends with
// _exit(kPowerCutExitCode): run the scenario in a forked child that "loses power", and
// let the parent look at what a reboot would find. The calls of the scenario that count
// as mutating (kMutating) are the positions a test can cut at in turn.
//
// Windows (platform/win32/syscalls.h maps its calls onto these kinds): rules work as
// described; the power-cut model does not exist there (StartPowerCutModel raises), since
// its tests run the scenario in a forked child.
//
// Thread safety: the API and the hooks share one lock, so hooked calls from several
// threads are fine (while hooked, the file calls of a process run one at a time, except
// waiting locks). Adding the first rule, starting the model and Reset swap the table:
// do it while no other thread makes file calls. After a fork the child keeps the
// parent's rules, counts and model.

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform::faults {

// One kind per entry of the backend's table; an open is Create when it may create the
// file (O_CREAT), Open otherwise.
enum class TCall : std::uint8_t {
  Open,
  Create,
  Close,
  Stat,
  Lstat,
  Fstat,
  Read,
  Pread,
  Preadv,
  Write,
  Pwrite,
  Ftruncate,
  Fdatasync,
  Fsync,
  Fchmod,
  Rename,
  Unlink,
  Mkdir,
  Mkstemp,
  Access,
  Opendir,
  Readdir,
  Closedir,
  Flock,
  FcntlLock,
};
inline constexpr int kCallKinds = static_cast<int>(TCall::FcntlLock) + 1;

// The call's C name ("pwrite", "open(O_CREAT)"), for messages.
const char* CallName(TCall call);

class TCallSet {
public:
  constexpr TCallSet() noexcept = default;
  constexpr TCallSet(TCall call) noexcept : FBits(std::uint32_t{1} << static_cast<int>(call)) {}
  constexpr TCallSet operator|(TCallSet other) const noexcept { return FromBits(FBits | other.FBits); }
  constexpr bool Has(TCall call) const noexcept { return (FBits & TCallSet(call).FBits) != 0; }
  constexpr bool Empty() const noexcept { return FBits == 0; }

private:
  static constexpr TCallSet FromBits(std::uint32_t bits) noexcept {
    TCallSet set;
    set.FBits = bits;
    return set;
  }
  std::uint32_t FBits = 0;
};

inline constexpr TCallSet kAnyWrite = TCallSet(TCall::Write) | TCall::Pwrite;
inline constexpr TCallSet kAnySync = TCallSet(TCall::Fdatasync) | TCall::Fsync;
inline constexpr TCallSet kAnyRead = TCallSet(TCall::Read) | TCall::Pread | TCall::Preadv;
// The calls that change what is on the disk.
inline constexpr TCallSet kMutating = kAnyWrite | kAnySync | TCall::Create | TCall::Ftruncate | TCall::Fchmod |
                                      TCall::Rename | TCall::Unlink | TCall::Mkdir | TCall::Mkstemp;

enum class TAction { Fail, PowerCut };

struct TRule {
  TCallSet Calls;
  std::uint64_t Nth = 1;    // 1-based position among the matching calls; 0 only counts
  bool FromThenOn = false;  // fire at every match from the Nth on, not just once
  int Error = EIO;          // errno of a failed call
  std::string Path;         // "" any path; "dir/" below dir; otherwise that path
  TAction Action = TAction::Fail;
};

inline constexpr int kPowerCutExitCode = 86;

// Installs the hooks (when not yet in place) and adds a rule; returns its id.
int AddRule(const TRule& rule);
// Calls that have matched the rule so far, fired or not.
std::uint64_t Matches(int rule);
// Calls the rule has failed.
std::uint64_t Fired(int rule);
// "pwrite /tmp/x/NORM_1.DAT" for the first call that fired the rule; "" before that.
std::string FirstFired(int rule);

// What a cut does with the name changes no folder sync covered (rule 6).
enum class TNames { Lose, Keep };

// Installs the hooks and starts recording below folder (see above). Raises
// std::runtime_error when folder cannot be read.
void StartPowerCutModel(const std::string& folder, TNames names = TNames::Lose);
// Puts the tree below the model's folder back to its durable state and ends the
// process with _exit(kPowerCutExitCode). Without a model only the exit remains.
[[noreturn]] void PowerCut();

// The real calls again; every rule, count and model is dropped.
void Reset();

}  // namespace platform::faults
