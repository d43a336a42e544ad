// POSIX backend of platform/fault_injection.h: hooks for every entry of the call table.
//
// Each hook takes the one lock, lets the rules decide on the call, and then makes the
// real call (kRealSysCalls, never Sys, so that nothing here is hooked twice). The lock is
// held across the real call, so that a power cut restoring the tree can never race a
// write of another thread; only the lock calls, which may wait for another process, run
// outside it.
#include "platform/fault_injection.h"

#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/posix/syscalls.h"

namespace platform::faults {
namespace {

using posix::kRealSysCalls;
using posix::Sys;
using posix::TSysCalls;
namespace fs = std::filesystem;

const TSysCalls& Real = kRealSysCalls;

// Absolute, without ".", "..", doubled or trailing '/'; nothing on the disk is looked at.
std::string Normalise(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= full.size()) {
    std::size_t end = full.find('/', at);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// path is folder or lies below it (both normalised).
bool AtOrBelow(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

struct TRuleState {
  TRule Rule;
  std::string Path;  // normalised; empty: any
  bool Folder = false;
  std::uint64_t Matches = 0;
  std::uint64_t Fired = 0;
  std::string FirstFired;  // the call that fired the rule first

  bool MatchesPath(const std::string& path) const {
    if (Path.empty()) return true;
    if (path.empty()) return false;
    return Folder ? AtOrBelow(path, Path) : path == Path;
  }
};

// A file of the power-cut model, with what of it is durable.
struct TNode {
  std::string Content;
  mode_t Mode = 0644;
};

struct TEntry {
  bool IsDir = false;
  std::size_t Node = 0;  // files only
};

struct TModel {
  std::string Folder;
  TNames Names = TNames::Lose;
  std::vector<TNode> Nodes;
  // The model's node of each file that exists now, by identity on the disk.
  std::map<std::pair<dev_t, ino_t>, std::size_t> Live;
  // The durable entries of each folder, by its normalised path.
  std::map<std::string, std::map<std::string, TEntry>> Durable;
};

struct TState {
  std::mutex Lock;
  bool Hooked = false;
  std::vector<TRuleState> Rules;
  std::unordered_map<int, std::string> FdPaths;
  std::unordered_map<DIR*, std::string> DirPaths;
  std::optional<TModel> Model;
};

TState& State() {
  static TState state;
  return state;
}

using TGuard = std::unique_lock<std::mutex>;

// ---- reading files with the real calls ----

bool ReadAllFd(int fd, std::string& content) {
  content.clear();
  char buffer[65536];
  for (off_t offset = 0;;) {
    ssize_t n = Real.Pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

// The content of the file behind fd, also when fd was opened for writing only.
std::string ReadContent(int fd) {
  std::string content;
  if (ReadAllFd(fd, content)) return content;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int again = Real.Open(self.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (again >= 0) {
    ReadAllFd(again, content);
    Real.Close(again);
  }
  return content;
}

std::string ReadContent(const std::string& path) {
  std::string content;
  int fd = Real.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd >= 0) {
    ReadAllFd(fd, content);
    Real.Close(fd);
  }
  return content;
}

// ---- the power-cut model ----

// The node of the file st describes; a file not seen before gets one holding the content
// that read() gives (empty for a file just created).
template <typename TRead>
std::size_t NodeFor(TModel& model, const struct stat& st, TRead read) {
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (auto it = model.Live.find(key); it != model.Live.end()) return it->second;
  model.Nodes.push_back(TNode{read(), static_cast<mode_t>(st.st_mode & 07777)});
  model.Live.emplace(key, model.Nodes.size() - 1);
  return model.Nodes.size() - 1;
}

// The folder's entries as they are now become its durable ones.
void SnapshotFolder(TModel& model, const std::string& dir) {
  std::map<std::string, TEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string full = dir + "/" + name;
    struct stat st{};
    if (Real.Lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      entries[name] = TEntry{true, 0};
    } else if (S_ISREG(st.st_mode)) {
      entries[name] = TEntry{false, NodeFor(model, st, [&] { return ReadContent(full); })};
    }
  }
  model.Durable[dir] = std::move(entries);
}

void SnapshotTree(TModel& model, const std::string& dir) {
  SnapshotFolder(model, dir);
  for (const auto& [name, entry] : model.Durable[dir]) {
    if (entry.IsDir) SnapshotTree(model, dir + "/" + name);
  }
}

// The file that path names will be gone after the call: its identity may be reused.
void ForgetIdentity(TModel& model, const std::string& path) {
  struct stat st{};
  if (Real.Lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1) {
    model.Live.erase(std::make_pair(st.st_dev, st.st_ino));
  }
}

void WriteFileReal(const std::string& path, const TNode& node) {
  int fd = Real.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < node.Content.size()) {
    ssize_t n = Real.Write(fd, node.Content.data() + done, node.Content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  Real.Fchmod(fd, node.Mode);
  Real.Close(fd);
}

void RestoreFolder(const TModel& model, const std::string& dir, std::map<std::size_t, std::string>& written) {
  auto it = model.Durable.find(dir);
  if (it == model.Durable.end()) return;
  for (const auto& [name, entry] : it->second) {
    const std::string full = dir + "/" + name;
    if (entry.IsDir) {
      Real.Mkdir(full.c_str(), 0777);
      RestoreFolder(model, full, written);
    } else if (auto first = written.find(entry.Node); first != written.end()) {
      ::link(first->second.c_str(), full.c_str());
    } else {
      WriteFileReal(full, model.Nodes[entry.Node]);
      written.emplace(entry.Node, full);
    }
  }
}

[[noreturn]] void CutLocked(TState& state) {
  if (state.Model) {
    TModel& model = *state.Model;
    // Names written ahead of the data: the tree's names as they stand now are durable.
    if (model.Names == TNames::Keep) SnapshotTree(model, model.Folder);
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(model.Folder, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const auto& child : children) fs::remove_all(child, ec);
    std::map<std::size_t, std::string> written;
    RestoreFolder(model, model.Folder, written);
  }
  ::_exit(kPowerCutExitCode);
}

// A file below the model's folder was synced: its content is now durable; a folder's
// entries likewise.
void NoteSync(TState& state, int fd, const std::string& path) {
  if (!state.Model || path.empty() || !AtOrBelow(path, state.Model->Folder)) return;
  TModel& model = *state.Model;
  struct stat st{};
  if (Real.Fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    SnapshotFolder(model, path);
  } else if (S_ISREG(st.st_mode)) {
    TNode& node = model.Nodes[NodeFor(model, st, [] { return std::string(); })];
    node.Content = ReadContent(fd);
    node.Mode = static_cast<mode_t>(st.st_mode & 07777);
  }
}

// A file below the model's folder was opened with O_CREAT (or made by mkstemp): when it
// is new, its durable content is empty; one that existed unseen counts as it is.
void NoteCreate(TState& state, int fd, const std::string& path, bool existed) {
  if (!state.Model || !AtOrBelow(path, state.Model->Folder)) return;
  struct stat st{};
  if (Real.Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  NodeFor(*state.Model, st, [&] { return existed ? ReadContent(fd) : std::string(); });
}

// ---- the rules ----

std::string FdPath(TState& state, int fd) {
  if (auto it = state.FdPaths.find(fd); it != state.FdPaths.end()) return it->second;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// The error number the call is to fail with, or 0. Cuts the power when a rule says so.
int Decide(TState& state, TCall call, const std::string& path, const std::string& otherPath = {}) {
  int error = 0;
  bool cut = false;
  for (auto& rule : state.Rules) {
    if (!rule.Rule.Calls.Has(call)) continue;
    if (!rule.MatchesPath(path) && (otherPath.empty() || !rule.MatchesPath(otherPath))) continue;
    ++rule.Matches;
    const std::uint64_t nth = rule.Rule.Nth;
    if (nth == 0 || rule.Matches < nth || (rule.Matches > nth && !rule.Rule.FromThenOn)) continue;
    ++rule.Fired;
    if (rule.FirstFired.empty()) rule.FirstFired = std::string(CallName(call)) + " " + path;
    if (rule.Rule.Action == TAction::PowerCut) {
      cut = true;
    } else if (error == 0) {
      error = rule.Rule.Error;
    }
  }
  if (cut) CutLocked(state);
  return error;
}

template <typename TResult>
TResult Failed(int error, TResult failure) {
  errno = error;
  return failure;
}

// ---- the hooks ----

int HookOpen(const char* path, int flags, mode_t mode) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string full = Normalise(path);
  const bool create = (flags & O_CREAT) != 0;
  if (int error = Decide(state, create ? TCall::Create : TCall::Open, full)) return Failed(error, -1);
  struct stat before{};
  const bool existed = create && state.Model && Real.Lstat(path, &before) == 0;
  int fd = Real.Open(path, flags, mode);
  if (fd < 0) return fd;
  state.FdPaths[fd] = full;
  if (create) NoteCreate(state, fd, full, existed);
  return fd;
}

int HookClose(int fd) {
  TState& state = State();
  TGuard guard(state.Lock);
  const int error = Decide(state, TCall::Close, FdPath(state, fd));
  // close releases the descriptor even when it reports an error.
  int rc = Real.Close(fd);
  state.FdPaths.erase(fd);
  return error != 0 ? Failed(error, -1) : rc;
}

template <TCall kCall, typename TFn, typename... TArgs>
auto PathCall(TFn TSysCalls::*entry, const char* path, TArgs... args) {
  TState& state = State();
  TGuard guard(state.Lock);
  using TResult = decltype((Real.*entry)(path, args...));
  if (int error = Decide(state, kCall, Normalise(path))) return Failed(error, static_cast<TResult>(-1));
  return (Real.*entry)(path, args...);
}

template <TCall kCall, typename TFn, typename... TArgs>
auto FdCall(TFn TSysCalls::*entry, int fd, TArgs... args) {
  TState& state = State();
  TGuard guard(state.Lock);
  using TResult = decltype((Real.*entry)(fd, args...));
  if (int error = Decide(state, kCall, FdPath(state, fd))) return Failed(error, static_cast<TResult>(-1));
  return (Real.*entry)(fd, args...);
}

int HookStat(const char* path, struct stat* st) { return PathCall<TCall::Stat>(&TSysCalls::Stat, path, st); }
int HookLstat(const char* path, struct stat* st) { return PathCall<TCall::Lstat>(&TSysCalls::Lstat, path, st); }
int HookAccess(const char* path, int mode) { return PathCall<TCall::Access>(&TSysCalls::Access, path, mode); }
int HookMkdir(const char* path, mode_t mode) { return PathCall<TCall::Mkdir>(&TSysCalls::Mkdir, path, mode); }

int HookFstat(int fd, struct stat* st) { return FdCall<TCall::Fstat>(&TSysCalls::Fstat, fd, st); }
ssize_t HookRead(int fd, void* buffer, size_t count) { return FdCall<TCall::Read>(&TSysCalls::Read, fd, buffer, count); }
ssize_t HookPread(int fd, void* buffer, size_t count, off_t offset) {
  return FdCall<TCall::Pread>(&TSysCalls::Pread, fd, buffer, count, offset);
}
ssize_t HookPreadv(int fd, const struct iovec* pieces, int count, off_t offset) {
  return FdCall<TCall::Preadv>(&TSysCalls::Preadv, fd, pieces, count, offset);
}
ssize_t HookWrite(int fd, const void* buffer, size_t count) {
  return FdCall<TCall::Write>(&TSysCalls::Write, fd, buffer, count);
}
ssize_t HookPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return FdCall<TCall::Pwrite>(&TSysCalls::Pwrite, fd, buffer, count, offset);
}
int HookFtruncate(int fd, off_t length) { return FdCall<TCall::Ftruncate>(&TSysCalls::Ftruncate, fd, length); }
int HookFchmod(int fd, mode_t mode) { return FdCall<TCall::Fchmod>(&TSysCalls::Fchmod, fd, mode); }

template <TCall kCall>
int SyncCall(int (*real)(int), int fd) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string path = FdPath(state, fd);
  if (int error = Decide(state, kCall, path)) return Failed(error, -1);
  int rc = real(fd);
  if (rc == 0) NoteSync(state, fd, path);
  return rc;
}

int HookFdatasync(int fd) { return SyncCall<TCall::Fdatasync>(Real.Fdatasync, fd); }
int HookFsync(int fd) { return SyncCall<TCall::Fsync>(Real.Fsync, fd); }

int HookRename(const char* from, const char* to) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string fullFrom = Normalise(from);
  const std::string fullTo = Normalise(to);
  if (int error = Decide(state, TCall::Rename, fullFrom, fullTo)) return Failed(error, -1);
  if (state.Model) {
    struct stat a{}, b{};
    // A file replaced by the rename loses its identity, unless both names are one file.
    if (Real.Lstat(from, &a) == 0 && Real.Lstat(to, &b) == 0 && (a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
      ForgetIdentity(*state.Model, fullTo);
    }
  }
  return Real.Rename(from, to);
}

int HookUnlink(const char* path) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string full = Normalise(path);
  if (int error = Decide(state, TCall::Unlink, full)) return Failed(error, -1);
  if (state.Model) {
    // Forget the identity only once the name is really gone.
    struct stat st{};
    const bool known = Real.Lstat(path, &st) == 0;
    int rc = Real.Unlink(path);
    if (rc == 0 && known && S_ISREG(st.st_mode) && st.st_nlink <= 1) {
      state.Model->Live.erase(std::make_pair(st.st_dev, st.st_ino));
    }
    return rc;
  }
  return Real.Unlink(path);
}

int HookMkstemp(char* pathTemplate) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string folder = Normalise(pathTemplate);
  if (int error = Decide(state, TCall::Mkstemp, folder)) return Failed(error, -1);
  int fd = Real.Mkstemp(pathTemplate);
  if (fd < 0) return fd;
  const std::string full = Normalise(pathTemplate);
  state.FdPaths[fd] = full;
  NoteCreate(state, fd, full, false);
  return fd;
}

DIR* HookOpendir(const char* path) {
  TState& state = State();
  TGuard guard(state.Lock);
  const std::string full = Normalise(path);
  if (int error = Decide(state, TCall::Opendir, full)) return Failed(error, static_cast<DIR*>(nullptr));
  DIR* dir = Real.Opendir(path);
  if (dir != nullptr) state.DirPaths[dir] = full;
  return dir;
}

std::string DirPath(TState& state, DIR* dir) {
  auto it = state.DirPaths.find(dir);
  return it == state.DirPaths.end() ? std::string() : it->second;
}

struct dirent* HookReaddir(DIR* dir) {
  TState& state = State();
  TGuard guard(state.Lock);
  if (int error = Decide(state, TCall::Readdir, DirPath(state, dir))) {
    return Failed(error, static_cast<struct dirent*>(nullptr));
  }
  return Real.Readdir(dir);
}

int HookClosedir(DIR* dir) {
  TState& state = State();
  TGuard guard(state.Lock);
  const int error = Decide(state, TCall::Closedir, DirPath(state, dir));
  int rc = Real.Closedir(dir);
  state.DirPaths.erase(dir);
  return error != 0 ? Failed(error, -1) : rc;
}

// The lock calls may wait for another process: they decide under the lock and wait
// outside it.
int HookFlock(int fd, int operation) {
  TState& state = State();
  {
    TGuard guard(state.Lock);
    if (int error = Decide(state, TCall::Flock, FdPath(state, fd))) return Failed(error, -1);
  }
  return Real.Flock(fd, operation);
}

int HookFcntlLock(int fd, int command, struct flock* lock) {
  TState& state = State();
  {
    TGuard guard(state.Lock);
    if (int error = Decide(state, TCall::FcntlLock, FdPath(state, fd))) return Failed(error, -1);
  }
  return Real.FcntlLock(fd, command, lock);
}

constexpr TSysCalls kHookedSysCalls = {
    .Open = HookOpen,
    .Close = HookClose,
    .Stat = HookStat,
    .Lstat = HookLstat,
    .Fstat = HookFstat,
    .Read = HookRead,
    .Pread = HookPread,
    .Preadv = HookPreadv,
    .Write = HookWrite,
    .Pwrite = HookPwrite,
    .Ftruncate = HookFtruncate,
    .Fdatasync = HookFdatasync,
    .Fsync = HookFsync,
    .Fchmod = HookFchmod,
    .Rename = HookRename,
    .Unlink = HookUnlink,
    .Mkdir = HookMkdir,
    .Mkstemp = HookMkstemp,
    .Access = HookAccess,
    .Opendir = HookOpendir,
    .Readdir = HookReaddir,
    .Closedir = HookClosedir,
    .Flock = HookFlock,
    .FcntlLock = HookFcntlLock,
};

void HookLocked(TState& state) {
  if (state.Hooked) return;
  Sys = kHookedSysCalls;
  state.Hooked = true;
}

const TRuleState& RuleAt(TState& state, int rule) {
  if (rule < 0 || static_cast<std::size_t>(rule) >= state.Rules.size()) {
    throw std::out_of_range("no fault rule " + std::to_string(rule));
  }
  return state.Rules[static_cast<std::size_t>(rule)];
}

}  // namespace

const char* CallName(TCall call) {
  switch (call) {
    case TCall::Open: return "open";
    case TCall::Create: return "open(O_CREAT)";
    case TCall::Close: return "close";
    case TCall::Stat: return "stat";
    case TCall::Lstat: return "lstat";
    case TCall::Fstat: return "fstat";
    case TCall::Read: return "read";
    case TCall::Pread: return "pread";
    case TCall::Preadv: return "preadv";
    case TCall::Write: return "write";
    case TCall::Pwrite: return "pwrite";
    case TCall::Ftruncate: return "ftruncate";
    case TCall::Fdatasync: return "fdatasync";
    case TCall::Fsync: return "fsync";
    case TCall::Fchmod: return "fchmod";
    case TCall::Rename: return "rename";
    case TCall::Unlink: return "unlink";
    case TCall::Mkdir: return "mkdir";
    case TCall::Mkstemp: return "mkstemp";
    case TCall::Access: return "access";
    case TCall::Opendir: return "opendir";
    case TCall::Readdir: return "readdir";
    case TCall::Closedir: return "closedir";
    case TCall::Flock: return "flock";
    case TCall::FcntlLock: return "fcntl";
  }
  return "?";
}

int AddRule(const TRule& rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  TRuleState added;
  added.Rule = rule;
  if (!rule.Path.empty()) {
    added.Folder = rule.Path.back() == '/';
    added.Path = Normalise(rule.Path);
  }
  state.Rules.push_back(std::move(added));
  HookLocked(state);
  return static_cast<int>(state.Rules.size() - 1);
}

std::uint64_t Matches(int rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).Matches;
}

std::uint64_t Fired(int rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).Fired;
}

std::string FirstFired(int rule) {
  TState& state = State();
  TGuard guard(state.Lock);
  return RuleAt(state, rule).FirstFired;
}

void StartPowerCutModel(const std::string& folder, TNames names) {
  TState& state = State();
  TGuard guard(state.Lock);
  TModel model;
  model.Folder = Normalise(folder);
  model.Names = names;
  struct stat st{};
  if (Real.Stat(model.Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("power-cut model: no folder " + folder);
  }
  SnapshotTree(model, model.Folder);
  state.Model = std::move(model);
  HookLocked(state);
}

void PowerCut() {
  TState& state = State();
  TGuard guard(state.Lock);
  CutLocked(state);
}

void Reset() {
  TState& state = State();
  TGuard guard(state.Lock);
  Sys = kRealSysCalls;
  state.Hooked = false;
  state.Rules.clear();
  state.FdPaths.clear();
  state.DirPaths.clear();
  state.Model.reset();
}

}  // namespace platform::faults
