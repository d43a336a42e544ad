#pragma once
// The backend's one door to the file system: every file-system call of platform/posix
// goes through the table Sys, never to the C library directly. Sys starts out holding
// the real calls (kRealSysCalls), so in a program it costs one indirect call and nothing
// else: no lock, no check. Tests swap in hooks through platform/fault_injection.h to fail
// chosen calls or to model a power cut; nothing else writes Sys.
//
// Each entry has the C library's contract (return value and errno). Open and FcntlLock
// take fixed arguments where the C calls are variadic: FcntlLock is fcntl for the lock
// commands only (F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW and the like).
//
// Thread safety: calls through Sys are as safe as the calls themselves. Sys is written
// only by the fault-injection API, while no other thread makes file calls.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace platform::posix {

struct TSysCalls {
  int (*Open)(const char* path, int flags, mode_t mode);
  int (*Close)(int fd);
  int (*Stat)(const char* path, struct stat* st);
  int (*Lstat)(const char* path, struct stat* st);
  int (*Fstat)(int fd, struct stat* st);
  ssize_t (*Read)(int fd, void* buffer, size_t count);
  ssize_t (*Pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*Preadv)(int fd, const struct iovec* pieces, int count, off_t offset);
  ssize_t (*Write)(int fd, const void* buffer, size_t count);
  ssize_t (*Pwrite)(int fd, const void* buffer, size_t count, off_t offset);
  int (*Ftruncate)(int fd, off_t length);
  int (*Fdatasync)(int fd);
  int (*Fsync)(int fd);
  // sync_file_range: starts writeback of a range; promises nothing about durability.
  int (*SyncFileRange)(int fd, off_t offset, off_t count, unsigned int flags);
  int (*Fchmod)(int fd, mode_t mode);
  int (*Rename)(const char* from, const char* to);
  int (*Unlink)(const char* path);
  int (*Mkdir)(const char* path, mode_t mode);
  int (*Mkstemp)(char* pathTemplate);
  int (*Access)(const char* path, int mode);
  DIR* (*Opendir)(const char* path);
  struct dirent* (*Readdir)(DIR* dir);
  int (*Closedir)(DIR* dir);
  int (*Flock)(int fd, int operation);
  int (*FcntlLock)(int fd, int command, struct flock* lock);
};

// The C library's own calls.
extern const TSysCalls kRealSysCalls;
// The table the backend calls through.
extern TSysCalls Sys;

}  // namespace platform::posix
