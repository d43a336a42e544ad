// POSIX side of platform/error.h: errno values and their numbers.
#include "platform/posix/error_number.h"
#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace platform {
namespace {

struct TErrnoNumber {
  int Errno;
  int Number;
};

// The first row of a number is the errno whose text SystemErrorMessage gives for it.
constexpr TErrnoNumber kTable[] = {
    {ENOENT, kErrFileNotFound},
    {ENOTDIR, kErrPathNotFound},
    {ENAMETOOLONG, kErrFilenameTooLong},
    {EMFILE, kErrTooManyOpenFiles},
    {ENFILE, kErrTooManyOpenFiles},
    {EACCES, kErrAccessDenied},
    {EPERM, kErrAccessDenied},
    {EROFS, kErrAccessDenied},
    {EISDIR, kErrAccessDenied},
    {EBADF, kErrInvalidHandle},
    {ENOMEM, kErrNotEnoughMemory},
    {EIO, kErrGeneric},
    // A lock that another holder keeps (EAGAIN is the same value): callers for which
    // it means something else (a thread start, a receive timeout) say so themselves.
    {EWOULDBLOCK, kErrSharingViolation},
    {EBUSY, kErrSharingViolation},
    {ETXTBSY, kErrSharingViolation},
    {ENOSYS, kErrNotSupported},
    {EOPNOTSUPP, kErrNotSupported},
    {EEXIST, kErrFileExists},
    {EINVAL, kErrInvalidParameter},
    {EPIPE, kErrBrokenPipe},
    {ENOSPC, kErrDiskFull},
    {EDQUOT, kErrDiskFull},
    {ENOEXEC, kErrBadExeFormat},
    {EINTR, kErrInterrupted},
    {ENOTSOCK, kErrNotASocket},
    {EAFNOSUPPORT, kErrAddressFamily},
    {EADDRINUSE, kErrAddressInUse},
    {EADDRNOTAVAIL, kErrAddressNotAvailable},
    {ENETUNREACH, kErrNetworkUnreachable},
    {ECONNABORTED, kErrConnectionAborted},
    {ECONNRESET, kErrConnectionReset},
    {ENOTCONN, kErrNotConnected},
    {ESHUTDOWN, kErrShutDown},
    {ETIMEDOUT, kErrTimedOut},
    {ECONNREFUSED, kErrConnectionRefused},
    {EHOSTUNREACH, kErrHostUnreachable},
};

}  // namespace

namespace posix {

int ErrorNumber(int err) {
  if (err == 0) return kErrNone;
  for (const auto& row : kTable) {
    if (row.Errno == err) return row.Number;
  }
  return kErrGeneric;
}

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace posix

std::string SystemErrorMessage(int code) {
  if (code == kErrNone) return {};
  for (const auto& row : kTable) {
    if (row.Number == code) return std::strerror(row.Errno);
  }
  return {};
}

}  // namespace platform
