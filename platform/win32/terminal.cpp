// Windows backend of platform/terminal.h over the console API.
#include "platform/terminal.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace platform {
namespace {

HANDLE Handle(TStdStream s) {
  return ::GetStdHandle(s == TStdStream::In    ? STD_INPUT_HANDLE
                        : s == TStdStream::Out ? STD_OUTPUT_HANDLE
                                               : STD_ERROR_HANDLE);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(handle, &mode) != FALSE;
}

// While echo is off, a control event that ends the program must give the console its
// echo back first, or the shell is left typing blind; the handler then passes the event on.
DWORD gSavedMode = 0;
BOOL WINAPI RestoreEcho(DWORD) {
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), gSavedMode);
  return FALSE;
}

}  // namespace

bool IsTerminal(TStdStream stream) { return IsConsole(Handle(stream)); }

bool WriteToStream(TStdStream stream, const std::string& text) {
  HANDLE out = Handle(stream);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) == FILE_TYPE_UNKNOWN) return false;
  std::fflush(stream == TStdStream::Err ? stderr : stdout);
  DWORD written = 0;
  if (IsConsole(out)) {
    // The console shows characters: the text's code page is the system's, whatever the
    // console's own.
    const int wide = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring chars(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), chars.data(), wide);
    return ::WriteConsoleW(out, chars.data(), static_cast<DWORD>(chars.size()), &written, nullptr) != FALSE;
  }
  for (std::size_t done = 0; done < text.size(); done += written) {
    if (!::WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
        written == 0)
      return false;
  }
  return true;
}

bool ReadLineNoEcho(std::string& line) {
  line.clear();
  HANDLE input = Handle(TStdStream::In);
  const bool console = IsConsole(input);
  if (console) {
    ::GetConsoleMode(input, &gSavedMode);
    ::SetConsoleCtrlHandler(RestoreEcho, TRUE);
    ::SetConsoleMode(input, gSavedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  bool any = false;
  for (;;) {
    char c;
    DWORD got = 0;
    if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (console) {
    ::SetConsoleMode(input, gSavedMode);
    ::SetConsoleCtrlHandler(RestoreEcho, FALSE);
    // Only the line end is echoed.
    DWORD written = 0;
    ::WriteFile(Handle(TStdStream::Err), "\r\n", 2, &written, nullptr);
  }
  return any;
}

int TerminalWidth(TStdStream stream) {
  HANDLE handle = Handle(stream);
  if (!IsConsole(handle)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
