// POSIX backend of platform/registry.h: the store file, its lock and its trust, and the
// key operations over the tree a batch holds. A batch holds an flock() on the lock file
// beside the store from its first read to its commit, so another process's
// load-modify-save never interleaves with ours. The tree and its .reg text are
// platform/common/reg_tree.h and reg_text.h.
#include "platform/registry.h"
#include "platform/common/reg_text.h"
#include "platform/common/reg_tree.h"
#include "platform/posix/syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
using posix::Sys;
using reg::Find;
using reg::kLocalMachine;
using reg::LowerName;
using reg::SplitKeyPath;
using reg::TKey;
using reg::TValue;
using reg::ValidKeyName;
using reg::ValidValueName;
namespace {

long SystemRead(int fd, void* buffer, std::size_t count) { return static_cast<long>(Sys.Read(fd, buffer, count)); }
TRegistryReadCall ReadCall = &SystemRead;

// ---- the file ----

std::string Folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string SystemText(int err) { return std::strerror(err); }

bool CanWriteEntry(const std::string& path) {
  struct stat st {};
  if (Sys.Stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  return Sys.Access(path.c_str(), S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK) == 0;
}

// Opens a file that must be a regular one without waiting on it (a FIFO would block an
// ordinary open for ever). -1 with errno set; EINVAL for anything but a regular file.
int OpenRegular(const std::string& path, int flags, mode_t mode = 0) {
  int fd = Sys.Open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (Sys.Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Sys.Close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool OwnedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::string OwnedByAnother(const std::string& path, const struct stat& st) {
  return path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
}

// The folder that will hold a file, and every folder above it, can be changed by nobody
// but us and root: a folder another user may write could have the file swapped under
// us. A sticky folder (/tmp) lets others add files but not replace ours. Folders still
// to be made will be ours; the nearest one that exists is judged, and those above it.
bool TrustedFolders(std::string folder, std::string& problem) {
  struct stat st {};
  while (Sys.Stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || folder == Folder(folder)) {
      problem = folder + ": " + SystemText(errno);
      return false;
    }
    folder = Folder(folder);
  }
  for (;;) {
    if (Sys.Stat(folder.c_str(), &st) != 0) {
      problem = folder + ": " + SystemText(errno);
      return false;
    }
    if (!OwnedByUsOrRoot(st)) {
      problem = "folder " + OwnedByAnother(folder, st);
      return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      problem = "folder " + folder + " is writable by group or others without the sticky bit";
      return false;
    }
    const std::string up = Folder(folder);
    if (up == folder) return true;
    folder = up;
  }
}

// A file that another user owns (or, through a link, leads to one that another user
// owns) is theirs to change. A missing file is trusted: we make it.
bool TrustedFile(const std::string& path, bool linkAllowed, std::string& problem) {
  struct stat st {};
  if (Sys.Lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + SystemText(errno);
    return false;
  }
  if (!OwnedByUsOrRoot(st)) {
    problem = OwnedByAnother(path, st);
    return false;
  }
  if (!S_ISLNK(st.st_mode)) return true;
  if (!linkAllowed) {
    problem = path + " is a symbolic link";
    return false;
  }
  if (Sys.Stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + SystemText(errno);
    return false;
  }
  if (!OwnedByUsOrRoot(st)) {
    problem = OwnedByAnother(path, st) + " (through a symbolic link)";
    return false;
  }
  return true;
}

// The file's bytes; a missing file is an empty store. False, with the reason, otherwise.
bool ReadStoreFile(const std::string& path, std::string& text, std::string& problem) {
  text.clear();
  struct stat st {};
  if (Sys.Stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + SystemText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    problem = path + ": not a regular file";
    return false;
  }
  int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    problem = path + ": " + (errno == EINVAL ? std::string("not a regular file") : SystemText(errno));
    return false;
  }
  char buf[65536];
  for (;;) {
    long n = ReadCall(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read that fails part-way is no end of file: what came before is not the store.
      problem = path + ": read error: " + SystemText(errno);
      Sys.Close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  Sys.Close(fd);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = Sys.Write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the folder and any missing parents.
bool MakeFolders(const std::string& folder) {
  std::vector<std::string> missing;
  std::string at = folder;
  struct stat st {};
  while (Sys.Stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || at == Folder(at)) return false;
    missing.push_back(at);
    at = Folder(at);
  }
  if (!S_ISDIR(st.st_mode)) return false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Sys.Mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes text as the store's new content: temporary file, sync, rename, folder sync.
bool Save(const std::string& path, const std::string& text, std::string& problem) {
  const std::string folder = Folder(path);
  // The new file keeps the old one's permissions.
  struct stat st {};
  const mode_t mode = Sys.Stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  std::string temp = path + ".XXXXXX";
  int fd = Sys.Mkstemp(temp.data());
  if (fd < 0) {
    problem = path + ": cannot make a temporary file: " + SystemText(errno);
    return false;
  }
  bool ok = Sys.Fchmod(fd, mode) == 0 && WriteAll(fd, text) && Sys.Fsync(fd) == 0;
  int err = errno;
  if (Sys.Close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && Sys.Rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    Sys.Unlink(temp.c_str());
    problem = path + ": cannot write: " + SystemText(err);
    return false;
  }
  int dirFd = Sys.Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd >= 0) {
    Sys.Fsync(dirFd);
    Sys.Close(dirFd);
  }
  return true;
}

}  // namespace

// ---- the batch ----

struct TRegistryStore::TBatch {
  TKey Root;
  int Error = kRegSuccess;  // the store could not be read: every operation gives this
  bool Writable = false;
  bool Changed = false;
  int LockFd = -1;

  ~TBatch() {
    if (LockFd >= 0) Sys.Close(LockFd);  // closing lets the lock go
  }
};

void SetRegistryReadCall(TRegistryReadCall call) { ReadCall = call ? call : &SystemRead; }

std::string DefaultRegistryPath() {
  const char* env = std::getenv("KARBEX_REGISTRY");
  return env && *env ? env : "/var/lib/karbex/registry.reg";
}

TRegistryStore::TRegistryStore(std::string path) : FPath(std::move(path)) {}

// A batch that was never committed changes nothing.
TRegistryStore::~TRegistryStore() = default;

bool TRegistryStore::Writable() const {
  struct stat st {};
  if (Sys.Stat(FPath.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !CanWriteEntry(FPath)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // A missing folder is made when a batch begins, below the nearest one that exists.
  std::string folder = Folder(FPath);
  while (Sys.Stat(folder.c_str(), &st) != 0 && errno == ENOENT && folder != Folder(folder)) folder = Folder(folder);
  return CanWriteEntry(folder);
}

bool TRegistryStore::Trusted(std::string& problem) const {
  problem.clear();
  std::string reason;
  if (TrustedFolders(Folder(FPath), reason) && TrustedFile(FPath, true, reason) &&
      TrustedFile(FPath + ".lock", false, reason)) {
    return true;
  }
  problem = FPath + " cannot be trusted: " + reason;
  return false;
}

int TRegistryStore::Begin() {
  if (FBatch) return FBatch->Error;
  FBatch = std::make_unique<TBatch>();
  FProblem.clear();
  TBatch& batch = *FBatch;
  if (!Trusted(FProblem)) {
    batch.Error = kRegAccessDenied;
    return batch.Error;
  }
  batch.Writable = Writable() && MakeFolders(Folder(FPath));
  // Without the right to write the store nobody can be changing it under us through
  // this lock either; a reader then goes without it (the store is only ever renamed
  // into place, so a read sees one whole version).
  const std::string lockPath = FPath + ".lock";
  // O_NOFOLLOW: a link put in the lock's place must not make us create or lock a file
  // elsewhere.
  batch.LockFd = batch.Writable ? OpenRegular(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0644) : -1;
  // A lock file of someone else's that we may only read locks as well.
  if (batch.LockFd < 0 && (!batch.Writable || errno == EACCES))
    batch.LockFd = OpenRegular(lockPath, O_RDONLY | O_NOFOLLOW);
  if (batch.LockFd < 0 && errno == ELOOP) {
    FProblem = lockPath + " is a symbolic link";
    batch.Error = kRegAccessDenied;
    return batch.Error;
  }
  if (batch.LockFd < 0 && batch.Writable) {
    FProblem = lockPath + ": " + (errno == EINVAL ? std::string("not a regular file") : SystemText(errno));
    batch.Error = kRegIoFailed;
    return batch.Error;
  }
  // The lock we hold is the one judged, not whatever lay at its path a moment earlier.
  struct stat lockStat {};
  if (batch.LockFd >= 0 && (Sys.Fstat(batch.LockFd, &lockStat) != 0 || !OwnedByUsOrRoot(lockStat))) {
    FProblem = FPath + " cannot be trusted: " + OwnedByAnother(lockPath, lockStat);
    batch.Error = kRegAccessDenied;
    return batch.Error;
  }
  if (batch.LockFd >= 0) {
    while (Sys.Flock(batch.LockFd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        FProblem = lockPath + ": cannot lock: " + SystemText(errno);
        batch.Error = kRegIoFailed;
        return batch.Error;
      }
    }
  }
  std::string text;
  if (!ReadStoreFile(FPath, text, FProblem)) {
    batch.Error = kRegIoFailed;
    return batch.Error;
  }
  batch.Root.AddChild(kLocalMachine);
  std::string problem;
  if (!reg::Decode(text, problem) || !reg::Parse(text, batch.Root, problem)) {
    FProblem = FPath + ": " + problem;
    batch.Error = kRegCorrupt;
  }
  return batch.Error;
}

int TRegistryStore::Commit() {
  if (!FBatch) return kRegSuccess;
  int result = kRegSuccess;
  if (FBatch->Error == kRegSuccess && FBatch->Changed && !Save(FPath, reg::Format(FBatch->Root), FProblem)) {
    result = kRegIoFailed;
  }
  FBatch.reset();
  return result;
}

int TRegistryStore::Flush() {
  if (!FBatch || FBatch->Error != kRegSuccess || !FBatch->Changed) return kRegSuccess;
  if (!Save(FPath, reg::Format(FBatch->Root), FProblem)) {
    FBatch.reset();
    return kRegIoFailed;
  }
  FBatch->Changed = false;
  return kRegSuccess;
}

bool TRegistryStore::HasChanges() const noexcept { return FBatch && FBatch->Changed; }

int TRegistryStore::Resolve(THKey key, std::vector<std::string>& path) const {
  if (key == kHKeyLocalMachine) {
    path = {kLocalMachine};
    return kRegSuccess;
  }
  auto it = FHandles.find(key);
  if (it == FHandles.end()) return kRegInvalidHandle;
  path = it->second.Path;
  return kRegSuccess;
}

int TRegistryStore::OpenKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  for (const auto& part : SplitKeyPath(subKey)) {
    node = node->Child(part);
    if (!node) return kRegFileNotFound;
    path.push_back(part);
  }
  const bool canWrite = access == TRegAccess::AllAccess;
  if (canWrite && !FBatch->Writable) return kRegAccessDenied;
  out = FNextHandle++;
  FHandles[out] = {path, canWrite};
  return kRegSuccess;
}

int TRegistryStore::CreateKey(THKey parent, const std::string& subKey, TRegAccess access, THKey& out) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  const auto parts = SplitKeyPath(subKey);
  if (path.size() + parts.size() > kRegMaxDepth + 1) return kRegInvalidParameter;
  // Everything is checked before the first key is added: a refused create adds none.
  std::size_t existing = 0;
  for (TKey* at = node; existing < parts.size(); ++existing) {
    at = at->Child(parts[existing]);
    if (!at) break;
  }
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (!ValidKeyName(parts[i])) return kRegInvalidParameter;
  }
  const bool canWrite = access == TRegAccess::AllAccess;
  if ((existing < parts.size() || canWrite) && !FBatch->Writable) return kRegAccessDenied;
  for (const auto& part : parts) {
    node = node->AddChild(part);
    path.push_back(part);
  }
  if (existing < parts.size()) FBatch->Changed = true;
  out = FNextHandle++;
  FHandles[out] = {path, canWrite};
  return kRegSuccess;
}

int TRegistryStore::QueryInfoKey(THKey key, std::uint32_t& subKeys, std::uint32_t& maxSubKeyLen) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  subKeys = static_cast<std::uint32_t>(node->Subkeys.size());
  maxSubKeyLen = 0;
  for (const auto& sub : node->Subkeys) {
    maxSubKeyLen = std::max(maxSubKeyLen, static_cast<std::uint32_t>(sub->Name.size()));
  }
  return kRegSuccess;
}

int TRegistryStore::EnumKey(THKey key, std::uint32_t index, std::string& name) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  if (index >= node->Subkeys.size()) return kRegNoMoreItems;
  name = node->Subkeys[index]->Name;
  return kRegSuccess;
}

int TRegistryStore::DeleteKey(THKey parent, const std::string& subKey) {
  std::vector<std::string> path;
  if (int err = Resolve(parent, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  TKey* owner = Find(FBatch->Root, path);
  if (!owner) return kRegKeyDeleted;
  auto parts = SplitKeyPath(subKey);
  if (parts.empty()) return kRegAccessDenied;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    owner = owner->Child(parts[i]);
    if (!owner) return kRegFileNotFound;
  }
  auto it = owner->SubkeyIndex.find(LowerName(parts.back()));
  if (it == owner->SubkeyIndex.end()) return kRegFileNotFound;
  if (!owner->Subkeys[it->second]->Subkeys.empty() || !FBatch->Writable) return kRegAccessDenied;
  owner->RemoveChild(it->second);
  FBatch->Changed = true;
  return kRegSuccess;
}

int TRegistryStore::SetValue(THKey key, const std::string& name, std::uint32_t type, const std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  auto handle = FHandles.find(key);
  if (handle != FHandles.end() && !handle->second.CanWrite) return kRegAccessDenied;
  if (int err = Begin(); err != kRegSuccess) return err;
  if (!FBatch->Writable) return kRegAccessDenied;
  if (!ValidValueName(name)) return kRegInvalidParameter;
  TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  node->SetValue(name, type, data);
  FBatch->Changed = true;
  return kRegSuccess;
}

int TRegistryStore::QueryValue(THKey key, const std::string& name, std::uint32_t& type, std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  const TValue* value = node->FindValue(name);
  if (!value) return kRegFileNotFound;
  type = value->Type;
  data = value->Data;
  return kRegSuccess;
}

int TRegistryStore::EnumValue(THKey key, std::uint32_t index, std::string& name, std::uint32_t& type,
                              std::string& data) {
  std::vector<std::string> path;
  if (int err = Resolve(key, path); err != kRegSuccess) return err;
  if (int err = Begin(); err != kRegSuccess) return err;
  const TKey* node = Find(FBatch->Root, path);
  if (!node) return kRegKeyDeleted;
  if (index >= node->Values.size()) return kRegNoMoreItems;
  const TValue& value = node->Values[index];
  name = value.Name;
  type = value.Type;
  data = value.Data;
  return kRegSuccess;
}

int TRegistryStore::CloseKey(THKey key) {
  if (key == kHKeyLocalMachine) return kRegSuccess;
  return FHandles.erase(key) ? kRegSuccess : kRegInvalidHandle;
}

}  // namespace platform
