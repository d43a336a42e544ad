#pragma once
// The platform layer's one way of saying what went wrong.
//
// Numbers: every failure the layer reports is a system error number as Windows
// numbers them (kErr* below; 0 is success). Registry calls, file opens, launches,
// sockets and threads all speak this one number space, so a caller can hand any of them
// to the same report. The Windows backend passes the system's own codes through (its
// GetLastError and WSAGetLastError values are these numbers); the POSIX backend turns
// errno into them in one place.
//
// Exceptions: a call that raises instead of returning a number raises a TPlatformError
// (or a class derived from it): what() is the message, Code() the number.
//
// Thread safety: constants and immutable exceptions; the functions are safe from any thread.

#include <stdexcept>
#include <string>

namespace platform {

inline constexpr int kErrNone = 0;
inline constexpr int kErrFileNotFound = 2;
inline constexpr int kErrPathNotFound = 3;
inline constexpr int kErrTooManyOpenFiles = 4;
inline constexpr int kErrAccessDenied = 5;
inline constexpr int kErrInvalidHandle = 6;
inline constexpr int kErrNotEnoughMemory = 8;
inline constexpr int kErrInvalidData = 13;
inline constexpr int kErrGeneric = 31;  // a device attached to the system is not functioning
inline constexpr int kErrSharingViolation = 32;
inline constexpr int kErrNotSupported = 50;
inline constexpr int kErrFileExists = 80;
inline constexpr int kErrInvalidParameter = 87;
inline constexpr int kErrBrokenPipe = 109;
inline constexpr int kErrDiskFull = 112;
inline constexpr int kErrInvalidName = 123;
inline constexpr int kErrBadExeFormat = 193;
inline constexpr int kErrFilenameTooLong = 206;
inline constexpr int kErrWaitTimeout = 258;
inline constexpr int kErrNoMoreItems = 259;
inline constexpr int kErrDirectory = 267;  // the directory name is invalid
inline constexpr int kErrRegistryCorrupt = 1015;
inline constexpr int kErrRegistryIoFailed = 1016;
inline constexpr int kErrKeyDeleted = 1018;
// Socket errors (Windows' socket layer numbers them from 10000).
inline constexpr int kErrInterrupted = 10004;
inline constexpr int kErrNotASocket = 10038;
inline constexpr int kErrAddressFamily = 10047;
inline constexpr int kErrAddressInUse = 10048;
inline constexpr int kErrAddressNotAvailable = 10049;
inline constexpr int kErrNetworkUnreachable = 10051;
inline constexpr int kErrConnectionAborted = 10053;
inline constexpr int kErrConnectionReset = 10054;
inline constexpr int kErrNotConnected = 10057;
inline constexpr int kErrShutDown = 10058;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrConnectionRefused = 10061;
inline constexpr int kErrHostUnreachable = 10065;
inline constexpr int kErrHostNotFound = 11001;

// The system's own words for an error number ("" for kErrNone; POSIX: "" for a number
// that no errno maps to; Windows: "system error <n>" when the system has no words).
std::string SystemErrorMessage(int code);

// A platform call that failed. Code() is a kErr* number (0 when no number applies).
class TPlatformError : public std::runtime_error {
public:
  TPlatformError(const std::string& message, int code) : std::runtime_error(message), FCode(code) {}
  int Code() const noexcept { return FCode; }

private:
  int FCode;
};

// "what: <the system's words for code>", or what alone when the system has none.
inline std::string ErrorText(const std::string& what, int code) {
  const std::string message = SystemErrorMessage(code);
  return message.empty() ? what : what + ": " + message;
}

}  // namespace platform
