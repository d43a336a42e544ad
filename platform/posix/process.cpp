// POSIX backend of platform/process.h.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
sigset_t StopAndReloadSet() {
  sigset_t set = StopSet();
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

// An empty string means the link could not be read.
std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long path short without reporting it and adds no terminator. A result that
    // fills the buffer is therefore taken as cut: 4096 bytes read into 4096 leads to another try
    // with 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// Call this before starting other threads: a new thread inherits its creator's mask, and a thread
// left unblocked could take the signal and end the process before WaitForStopSignal sees it.
void BlockStopSignals() {
  sigset_t set = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set = StopSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void BlockStopAndReloadSignals() {
  sigset_t set = StopAndReloadSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TRequestNames StopAndReloadNames() { return {"SIGINT/SIGTERM", "SIGHUP"}; }

// Needs SIGHUP blocked too, so it pairs with BlockStopAndReloadSignals, not BlockStopSignals.
TProcessRequest WaitForStopOrReload() {
  sigset_t set = StopAndReloadSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig == SIGHUP ? TProcessRequest::Reload : TProcessRequest::Stop;
}

// kill addresses the whole process, so the thread waiting in sigwait receives the signal whichever
// thread calls this.
void RaiseStopSignal() { ::kill(::getpid(), SIGTERM); }

void LimitHeapArenas(int count) { ::mallopt(M_ARENA_MAX, count); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace platform
