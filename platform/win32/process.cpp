// Windows backend of platform/process.h.
//
// Windows has no signals to block: the stop requests of a console program are console
// control events (Ctrl-C, Ctrl-Break, closing the console, logging off, shutting down).
// BlockStopSignals installs a handler that turns them into a request WaitForStopSignal
// hears, instead of letting the system end the process: Ctrl-C counts as the interrupt
// (2), every other event as the terminate request (15). Windows has no hang-up: with
// BlockStopAndReloadSignals, Ctrl-Break asks for the reload instead. A process that must
// be stopped from outside without a console can still be ended with TerminateProcess.
#include "platform/process.h"

// windows.h before the headers that build on it.
#include <windows.h>

#include <shellapi.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/win32/wide_path.h"

namespace platform {
namespace {

constexpr int kInterrupt = 2;  // the numbers POSIX gives SIGINT and SIGTERM
constexpr int kTerminate = 15;
constexpr int kReload = 1;

struct TRequests {
  std::mutex Lock;
  std::condition_variable Arrived;
  std::deque<int> Pending;
  bool BreakReloads = false;
};

TRequests& Requests() {
  static TRequests requests;
  return requests;
}

void Post(int request) {
  auto& r = Requests();
  {
    std::lock_guard lock(r.Lock);
    r.Pending.push_back(request);
  }
  r.Arrived.notify_all();
}

int Take(bool reloadCounts) {
  auto& r = Requests();
  std::unique_lock lock(r.Lock);
  for (;;) {
    for (auto it = r.Pending.begin(); it != r.Pending.end(); ++it) {
      if (*it != kReload || reloadCounts) {
        const int request = *it;
        r.Pending.erase(it);
        return request;
      }
    }
    r.Arrived.wait(lock);
  }
}

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      Post(kInterrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      Post(Requests().BreakReloads ? kReload : kTerminate);
      return TRUE;
    default:
      // Close, logoff and shutdown end the process once the handler returns: give the
      // waiting thread the request and the time the system allows to finish.
      Post(kTerminate);
      ::Sleep(4000);
      return TRUE;
  }
}

}  // namespace

std::string ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A full buffer means the name may have been cut.
    if (n < buffer.size()) {
      // Paths above the platform layer split at '/', which Windows accepts everywhere. A
      // folder the ANSI code page cannot name comes marked (platform/win32/wide_path.h).
      std::string path = win32::FromWide(std::wstring_view(buffer.data(), n));
      for (char& c : path)
        if (c == '\\') c = '/';
      return path;
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::FromWide(list[i]));
  ::LocalFree(list);
  return args;
}

void BlockStopSignals() { ::SetConsoleCtrlHandler(OnControl, TRUE); }

int WaitForStopSignal() { return Take(false); }

void RaiseStopSignal() { Post(kTerminate); }

void BlockStopAndReloadSignals() {
  Requests().BreakReloads = true;
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

TRequestNames StopAndReloadNames() { return {"Ctrl-C or closing the console", "Ctrl-Break"}; }

TProcessRequest WaitForStopOrReload() {
  return Take(true) == kReload ? TProcessRequest::Reload : TProcessRequest::Stop;
}

// Windows' heap has no per-thread arenas to cap.
void LimitHeapArenas(int) {}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

}  // namespace platform
