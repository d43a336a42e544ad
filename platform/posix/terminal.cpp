// POSIX backend of platform/terminal.h.
#include "platform/terminal.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {
int Fd(TStdStream s) { return s == TStdStream::In ? 0 : s == TStdStream::Out ? 1 : 2; }
}  // namespace

bool IsTerminal(TStdStream stream) { return ::isatty(Fd(stream)) == 1; }

bool ReadLineNoEcho(std::string& line) {
  line.clear();
  termios saved{};
  const bool tty = ::tcgetattr(0, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tty) ::tcsetattr(0, TCSAFLUSH, &saved);
  return any;
}

int TerminalWidth(TStdStream stream) {
  winsize ws{};
  if (::ioctl(Fd(stream), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace platform
