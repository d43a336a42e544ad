// GetLastError codes as the platform headers' numbers (platform/win32/error.h).
#include "platform/win32/error.h"

#include "platform/file.h"

namespace platform::win32 {

// Turns Windows error codes into the kErr* numbers that callers test and into text for messages.
// Both functions take the code as an argument and never call GetLastError, so a caller must save
// it before another call, such as CloseHandle, can overwrite it.
int MapFileError(DWORD error) noexcept {
  switch (error) {
    case ERROR_SUCCESS:
      return kErrNone;
    // The codes the header names are the system's own.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_FILE_EXISTS:
    case ERROR_DISK_FULL:
    case ERROR_GEN_FAILURE:
      return static_cast<int>(error);
    case ERROR_ALREADY_EXISTS:
      return kErrFileExists;
    case ERROR_HANDLE_DISK_FULL:
      return kErrDiskFull;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return kErrPathNotFound;
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return kErrAccessDenied;
    case ERROR_LOCK_VIOLATION:
      return kErrSharingViolation;
    // ERROR_WRITE_FAULT, which the fault hooks set for EIO, ends up here.
    default:
      return kErrGeneric;
  }
}

std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a buffer's address in text, hence the
  // cast of &text; inserts such as %1 stay unexpanded because no arguments are passed.
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) {
    message.assign(text, length);
    // System texts end in a line break; trimming it turns "Access is denied.\r\n" for code 5 into
    // "Access is denied. (5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
  }
  // The buffer must go back through LocalFree; message already holds its own copy.
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) return "error " + std::to_string(error);
  return message + " (" + std::to_string(error) + ")";
}

}  // namespace platform::win32
