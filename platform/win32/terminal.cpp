// Windows backend of platform/terminal.h over the console API.
// This is where a program's text meets the console: karbex's streams, dbprep's report and
// karbexconv's help all come through WriteToStream.
#include "platform/terminal.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "platform/text_codec.h"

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

bool Usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Attaches the process to the console of the program that started it, once; true when
// it has that console.
bool AttachedToParent() {
  static const bool attached = ::AttachConsole(ATTACH_PARENT_PROCESS) != FALSE;
  return attached;
}

// A pipe's or a file's code page: the console's, else the system's ANSI code page.
UINT OutputCodePage() {
  const UINT console = ::GetConsoleOutputCP();
  return console != 0 ? console : ::GetACP();
}

std::atomic<TStreamText> gStreamText{TStreamText::Bytes};

// While echo is off, a control event that ends the program must give the console its
// echo back first, or the shell is left typing blind; the handler then passes the event on.
DWORD gSavedMode = 0;
BOOL WINAPI RestoreEcho(DWORD) {
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), gSavedMode);
  return FALSE;
}

}  // namespace

bool IsTerminal(TStdStream stream) { return IsConsole(Handle(stream)); }

void SetStreamText(TStreamText form) { gStreamText.store(form); }

bool WriteToStream(TStdStream stream, const std::string& text) {
  HANDLE out = Handle(stream);
  HANDLE parentConsole = INVALID_HANDLE_VALUE;
  if (!Usable(out)) {
    // A window program has no stream of its own: the console of the program that started
    // it, if there is one.
    if (stream == TStdStream::In || !AttachedToParent()) return false;
    parentConsole = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (parentConsole == INVALID_HANDLE_VALUE) return false;
    out = parentConsole;
  }
  std::fflush(stream == TStdStream::Err ? stderr : stdout);
  bool ok = true;
  if (IsConsole(out)) {
    // The console shows characters, whatever its own code page.
    const std::string utf8 = DisplayToUtf8(text);
    std::wstring chars(utf8.size(), L'\0');
    const int n = utf8.empty() ? 0
                               : ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                       chars.data(), static_cast<int>(chars.size()));
    chars.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    // In pieces: an old console takes no more than 64 KiB at a time.
    for (std::size_t done = 0; ok && done < chars.size();) {
      DWORD count = static_cast<DWORD>(std::min<std::size_t>(chars.size() - done, 8192));
      if (count > 1 && done + count < chars.size() && chars[done + count - 1] >= 0xD800 &&
          chars[done + count - 1] <= 0xDBFF)
        --count;  // a surrogate pair stays whole
      DWORD written = 0;
      ok = ::WriteConsoleW(out, chars.data() + done, count, &written, nullptr) != FALSE && written > 0;
      done += written;
    }
  } else {
    const TStreamText form = gStreamText.load();
    const std::string bytes = form == TStreamText::Bytes  ? text
                              : form == TStreamText::Utf8 ? DisplayToUtf8(text)
                                                          : TextForCodePage(text, OutputCodePage());
    DWORD written = 0;
    for (std::size_t done = 0; ok && done < bytes.size(); done += written) {
      ok = ::WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) &&
           written > 0;
    }
  }
  if (parentConsole != INVALID_HANDLE_VALUE) ::CloseHandle(parentConsole);
  return ok;
}

namespace {

// std::cout or std::cerr as text for WriteToStream: what is written collects here and
// goes out at a flush, or line by line once much has collected, so that a character's
// bytes are never split between two writes. Safe from many threads, as the standard
// streams over stdio are.
class TTextStreamBuf : public std::streambuf {
public:
  explicit TTextStreamBuf(TStdStream stream) : FStream(stream) {}

  void FlushAll() {
    std::lock_guard lock(FMutex);
    Send(FPending.size());
  }

protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    xsputn(&one, 1);
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard lock(FMutex);
    FPending.append(text, static_cast<std::size_t>(count));
    if (FPending.size() >= kMuch) {
      const std::size_t end = FPending.rfind('\n');
      if (end != std::string::npos) Send(end + 1);
    }
    return count;
  }

  int sync() override {
    FlushAll();
    return 0;
  }

private:
  static constexpr std::size_t kMuch = 16384;

  void Send(std::size_t count) {
    if (count == 0) return;
    WriteToStream(FStream, FPending.substr(0, count));
    FPending.erase(0, count);
  }

  const TStdStream FStream;
  std::mutex FMutex;
  std::string FPending;
};

// The standard streams' own buffers come back at the end, after a last flush, so that
// whatever writes during the program's end still has a buffer.
struct TTextStreams {
  TTextStreamBuf Out{TStdStream::Out};
  TTextStreamBuf Err{TStdStream::Err};
  std::streambuf* SavedOut = std::cout.rdbuf(&Out);
  std::streambuf* SavedErr = std::cerr.rdbuf(&Err);
  std::streambuf* SavedLog = std::clog.rdbuf(&Err);
  ~TTextStreams() {
    std::cout.flush();
    std::cerr.flush();
    Out.FlushAll();
    Err.FlushAll();
    std::cout.rdbuf(SavedOut);
    std::cerr.rdbuf(SavedErr);
    std::clog.rdbuf(SavedLog);
  }
};

}  // namespace

void UseTextStreams(TStreamText form) {
  SetStreamText(form);
  static TTextStreams streams;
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
