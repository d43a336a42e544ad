// POSIX backend of platform/terminal.h.
#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {
int Fd(TStdStream s) { return s == TStdStream::In ? 0 : s == TStdStream::Out ? 1 : 2; }

// While echo is off, a signal that ends the program (Ctrl-C, a hang-up, a kill) must give
// the terminal its echo back first, or the shell is left typing blind.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
termios gSaved{};
struct sigaction gPrevious[sizeof kEndingSignals / sizeof kEndingSignals[0]];

void RestoreAndResend(int sig) {
  ::tcsetattr(0, TCSANOW, &gSaved);
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
    if (kEndingSignals[i] == sig) ::sigaction(sig, &gPrevious[i], nullptr);
  ::raise(sig);  // delivered once this handler returns, with the previous action
}

void GuardEcho() {
  struct sigaction action {};
  action.sa_handler = RestoreAndResend;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    ::sigaction(kEndingSignals[i], &action, &gPrevious[i]);
    // A signal that was ignored (nohup) ends nothing, so it stays ignored.
    if (gPrevious[i].sa_handler == SIG_IGN) ::sigaction(kEndingSignals[i], &gPrevious[i], nullptr);
  }
}

void UnguardEcho() {
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
    ::sigaction(kEndingSignals[i], &gPrevious[i], nullptr);
}
}  // namespace

bool IsTerminal(TStdStream stream) { return ::isatty(Fd(stream)) == 1; }

// A POSIX terminal takes bytes: nothing to convert.
void SetStreamText(TStreamText) {}
void UseTextStreams(TStreamText) {}

bool WriteToStream(TStdStream stream, const std::string& text) {
  const int fd = Fd(stream);
  if (::fcntl(fd, F_GETFD) == -1) return false;
  std::fflush(stream == TStdStream::Err ? stderr : stdout);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadLineNoEcho(std::string& line) {
  line.clear();
  termios saved{};
  const bool tty = ::tcgetattr(0, &saved) == 0;
  if (tty) {
    gSaved = saved;
    GuardEcho();
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tty) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    UnguardEcho();
  }
  return any;
}

int TerminalWidth(TStdStream stream) {
  winsize ws{};
  if (::ioctl(Fd(stream), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace platform
