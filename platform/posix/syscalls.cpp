// The real file-system calls behind platform/posix/syscalls.h.
#include "platform/posix/syscalls.h"

#include <cstdio>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::posix {
namespace {

// open and fcntl are variadic in C; the table wants fixed signatures.
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// lock is handed on as fcntl's variadic argument, so command must be one that takes a struct flock
// pointer.
int RealFcntlLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

}  // namespace

// Initialisers must follow the order of TSysCalls' fields; an entry left out would be a null
// pointer, called at its first use.
constexpr TSysCalls kRealSysCalls = {
    .Open = RealOpen,
    .Close = ::close,
    .Stat = ::stat,
    .Lstat = ::lstat,
    .Fstat = ::fstat,
    .Read = ::read,
    .Pread = ::pread,
    .Preadv = ::preadv,
    .Write = ::write,
    .Pwrite = ::pwrite,
    .Ftruncate = ::ftruncate,
    .Fdatasync = ::fdatasync,
    .Fsync = ::fsync,
    .SyncFileRange = ::sync_file_range,
    .Fchmod = ::fchmod,
    .Rename = ::rename,
    .Unlink = ::unlink,
    .Mkdir = ::mkdir,
    .Mkstemp = ::mkstemp,
    .Access = ::access,
    .Opendir = ::opendir,
    .Readdir = ::readdir,
    .Closedir = ::closedir,
    .Flock = ::flock,
    .FcntlLock = RealFcntlLock,
};

// Filled in at compile time, so static constructors can already call through it. It is a copy:
// swapping entries here leaves kRealSysCalls intact.
constinit TSysCalls Sys = kRealSysCalls;

}  // namespace platform::posix
