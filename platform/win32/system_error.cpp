// Win32 side of platform/error.h: the system's codes are the layer's numbers already.
#include "platform/error.h"

#include <windows.h>

namespace platform {

std::string SystemErrorMessage(int code) {
  if (code == kErrNone) return {};
  char* text = nullptr;
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       reinterpret_cast<char*>(&text), 0, nullptr);
  // Not every system has words for every code (Wine has none for most socket codes).
  if (length == 0 || !text) return "system error " + std::to_string(code);
  std::string message(text, length);
  ::LocalFree(text);
  // The system ends its messages with a line break (and often a full stop before it).
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

}  // namespace platform
