// POSIX backend of platform/fault_injection.h: hooks for every entry of the call table,
// the descriptor and directory paths they match by, and the power-cut model. The rules
// themselves live in platform/common/fault_rules.cpp.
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
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/common/fault_rules.h"
#include "platform/posix/syscalls.h"

namespace platform::faults {
namespace {

using posix::kRealSysCalls;
using posix::Sys;
using posix::TSysCalls;
using rules::AtOrBelow;
using rules::Decide;
using rules::NormalisePath;
using rules::TGuard;
namespace fs = std::filesystem;

const TSysCalls& Real = kRealSysCalls;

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

// What the hooks keep beside the rules, under the rules' lock.
struct TState {
  std::unordered_map<int, std::string> FdPaths;
  std::unordered_map<DIR*, std::string> DirPaths;
  std::optional<TModel> Model;
};

TState& State() {
  static TState state;
  return state;
}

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
    struct stat st {};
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
  struct stat st {};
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
  struct stat st {};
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
  struct stat st {};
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

template <typename TResult>
TResult Failed(int error, TResult failure) {
  errno = error;
  return failure;
}

// ---- the hooks ----

int HookOpen(const char* path, int flags, mode_t mode) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const std::string full = NormalisePath(path);
  const bool create = (flags & O_CREAT) != 0;
  if (int error = Decide(create ? TCall::Create : TCall::Open, full)) return Failed(error, -1);
  struct stat before {};
  const bool existed = create && state.Model && Real.Lstat(path, &before) == 0;
  int fd = Real.Open(path, flags, mode);
  if (fd < 0) return fd;
  state.FdPaths[fd] = full;
  if (create) NoteCreate(state, fd, full, existed);
  return fd;
}

int HookClose(int fd) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const int error = Decide(TCall::Close, FdPath(state, fd));
  // close releases the descriptor even when it reports an error.
  int rc = Real.Close(fd);
  state.FdPaths.erase(fd);
  return error != 0 ? Failed(error, -1) : rc;
}

template <TCall kCall, typename TFn, typename... TArgs>
auto PathCall(TFn TSysCalls::*entry, const char* path, TArgs... args) {
  TGuard guard(rules::Lock());
  using TResult = decltype((Real.*entry)(path, args...));
  if (int error = Decide(kCall, NormalisePath(path))) return Failed(error, static_cast<TResult>(-1));
  return (Real.*entry)(path, args...);
}

template <TCall kCall, typename TFn, typename... TArgs>
auto FdCall(TFn TSysCalls::*entry, int fd, TArgs... args) {
  TState& state = State();
  TGuard guard(rules::Lock());
  using TResult = decltype((Real.*entry)(fd, args...));
  if (int error = Decide(kCall, FdPath(state, fd))) return Failed(error, static_cast<TResult>(-1));
  return (Real.*entry)(fd, args...);
}

int HookStat(const char* path, struct stat* st) { return PathCall<TCall::Stat>(&TSysCalls::Stat, path, st); }
int HookLstat(const char* path, struct stat* st) { return PathCall<TCall::Lstat>(&TSysCalls::Lstat, path, st); }
int HookAccess(const char* path, int mode) { return PathCall<TCall::Access>(&TSysCalls::Access, path, mode); }
int HookMkdir(const char* path, mode_t mode) { return PathCall<TCall::Mkdir>(&TSysCalls::Mkdir, path, mode); }

int HookFstat(int fd, struct stat* st) { return FdCall<TCall::Fstat>(&TSysCalls::Fstat, fd, st); }
ssize_t HookRead(int fd, void* buffer, size_t count) {
  return FdCall<TCall::Read>(&TSysCalls::Read, fd, buffer, count);
}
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
  TGuard guard(rules::Lock());
  const std::string path = FdPath(state, fd);
  if (int error = Decide(kCall, path)) return Failed(error, -1);
  int rc = real(fd);
  if (rc == 0) NoteSync(state, fd, path);
  return rc;
}

int HookFdatasync(int fd) { return SyncCall<TCall::Fdatasync>(Real.Fdatasync, fd); }
int HookFsync(int fd) { return SyncCall<TCall::Fsync>(Real.Fsync, fd); }
// Only a hint to start writing: it makes nothing durable, so the power-cut model and the
// rules let it through.
int HookSyncFileRange(int fd, off_t offset, off_t count, unsigned int flags) {
  return Real.SyncFileRange(fd, offset, count, flags);
}

int HookRename(const char* from, const char* to) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const std::string fullFrom = NormalisePath(from);
  const std::string fullTo = NormalisePath(to);
  if (int error = Decide(TCall::Rename, fullFrom, fullTo)) return Failed(error, -1);
  if (state.Model) {
    struct stat a {
    }, b{};
    // A file replaced by the rename loses its identity, unless both names are one file.
    if (Real.Lstat(from, &a) == 0 && Real.Lstat(to, &b) == 0 && (a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
      ForgetIdentity(*state.Model, fullTo);
    }
  }
  return Real.Rename(from, to);
}

int HookUnlink(const char* path) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const std::string full = NormalisePath(path);
  if (int error = Decide(TCall::Unlink, full)) return Failed(error, -1);
  if (state.Model) {
    // Forget the identity only once the name is really gone.
    struct stat st {};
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
  TGuard guard(rules::Lock());
  const std::string folder = NormalisePath(pathTemplate);
  if (int error = Decide(TCall::Mkstemp, folder)) return Failed(error, -1);
  int fd = Real.Mkstemp(pathTemplate);
  if (fd < 0) return fd;
  const std::string full = NormalisePath(pathTemplate);
  state.FdPaths[fd] = full;
  NoteCreate(state, fd, full, false);
  return fd;
}

DIR* HookOpendir(const char* path) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const std::string full = NormalisePath(path);
  if (int error = Decide(TCall::Opendir, full)) return Failed(error, static_cast<DIR*>(nullptr));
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
  TGuard guard(rules::Lock());
  if (int error = Decide(TCall::Readdir, DirPath(state, dir))) {
    return Failed(error, static_cast<struct dirent*>(nullptr));
  }
  return Real.Readdir(dir);
}

int HookClosedir(DIR* dir) {
  TState& state = State();
  TGuard guard(rules::Lock());
  const int error = Decide(TCall::Closedir, DirPath(state, dir));
  int rc = Real.Closedir(dir);
  state.DirPaths.erase(dir);
  return error != 0 ? Failed(error, -1) : rc;
}

// The lock calls may wait for another process: they decide under the lock and wait
// outside it.
int HookFlock(int fd, int operation) {
  TState& state = State();
  {
    TGuard guard(rules::Lock());
    if (int error = Decide(TCall::Flock, FdPath(state, fd))) return Failed(error, -1);
  }
  return Real.Flock(fd, operation);
}

int HookFcntlLock(int fd, int command, struct flock* lock) {
  TState& state = State();
  {
    TGuard guard(rules::Lock());
    if (int error = Decide(TCall::FcntlLock, FdPath(state, fd))) return Failed(error, -1);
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
    .SyncFileRange = HookSyncFileRange,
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

}  // namespace

namespace rules {

constexpr TCallName kCallNames[kCallKinds] = {
    {TCall::Open, "open"},           {TCall::Create, "open(O_CREAT)"}, {TCall::Close, "close"},
    {TCall::Stat, "stat"},           {TCall::Lstat, "lstat"},          {TCall::Fstat, "fstat"},
    {TCall::Read, "read"},           {TCall::Pread, "pread"},          {TCall::Preadv, "preadv"},
    {TCall::Write, "write"},         {TCall::Pwrite, "pwrite"},        {TCall::Ftruncate, "ftruncate"},
    {TCall::Fdatasync, "fdatasync"}, {TCall::Fsync, "fsync"},          {TCall::Fchmod, "fchmod"},
    {TCall::Rename, "rename"},       {TCall::Unlink, "unlink"},        {TCall::Mkdir, "mkdir"},
    {TCall::Mkstemp, "mkstemp"},     {TCall::Access, "access"},        {TCall::Opendir, "opendir"},
    {TCall::Readdir, "readdir"},     {TCall::Closedir, "closedir"},    {TCall::Flock, "flock"},
    {TCall::FcntlLock, "fcntl"},
};
static_assert(CallNamesInOrder(kCallNames));

// A relative path is taken against the current directory.
std::string NormalisePath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + full;
  }
  return JoinParts("", full);
}

bool NamesFolder(const std::string& rulePath) { return !rulePath.empty() && rulePath.back() == '/'; }

void InstallHooksLocked() { Sys = kHookedSysCalls; }

void RemoveHooksLocked() {
  Sys = kRealSysCalls;
  TState& state = State();
  state.FdPaths.clear();
  state.DirPaths.clear();
  state.Model.reset();
}

void CutPowerLocked() { CutLocked(State()); }

}  // namespace rules

void StartPowerCutModel(const std::string& folder, TNames names) {
  TState& state = State();
  TGuard guard(rules::Lock());
  TModel model;
  model.Folder = NormalisePath(folder);
  model.Names = names;
  struct stat st {};
  if (Real.Stat(model.Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("power-cut model: no folder " + folder);
  }
  SnapshotTree(model, model.Folder);
  state.Model = std::move(model);
  rules::HookLocked();
}

void PowerCut() {
  TGuard guard(rules::Lock());
  CutLocked(State());
}

}  // namespace platform::faults
