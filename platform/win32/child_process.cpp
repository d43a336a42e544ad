// Win32 backend of platform/child_process.h: CreateProcessA with a pipe for the child's
// standard output. FId and FOutput hold the process and pipe handles (the system keeps
// handle values within 32 bits). This system has no termination signal: Stop ends the
// process with exit code 128 + 15, what a POSIX caller sees for one that a terminate
// request ended. A line's CR before its LF (text-mode output) is dropped with the LF.
#include "platform/child_process.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <utility>

namespace platform {
namespace {

constexpr int kNoHandle = -1;
constexpr int kStoppedCode = 128 + 15;

// The sign is kept on the way through intptr_t, so kNoHandle (-1) turns into the bits of
// INVALID_HANDLE_VALUE, and AsInt turns them back.
HANDLE AsHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
int AsInt(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

// One argument for the command line, so that the child's start-up code splits it back
// out as it is.
std::string QuoteArgument(const std::string& arg) {
  // An empty argument goes on to be quoted, since bare it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: a run of n there becomes 2n + 1, so one
    // backslash and a quote come out as three and the quote. Before other characters the run stays
    // as it is.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

[[noreturn]] void Raise(const std::string& what) {
  // Read first, because building the message could overwrite the thread's last error.
  const int code = static_cast<int>(::GetLastError());
  throw TChildProcessError(ErrorText(what, code), code);
}

}  // namespace

TChildProcess::TChildProcess(TChildProcess&& other) noexcept
    : FId(std::exchange(other.FId, kNoHandle)),
      FOutput(std::exchange(other.FOutput, kNoHandle)),
      FPending(std::move(other.FPending)) {}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this != &other) {
    // Blocks until the child held so far has ended, as Stop waits for it.
    if (FId > 0) Stop();
    if (FOutput != kNoHandle) ::CloseHandle(AsHandle(FOutput));
    FId = std::exchange(other.FId, kNoHandle);
    FOutput = std::exchange(other.FOutput, kNoHandle);
    FPending = std::move(other.FPending);
  }
  return *this;
}

TChildProcess::~TChildProcess() {
  // A child still running is ended here; call Wait first to let it finish.
  if (FId > 0) Stop();
  if (FOutput != kNoHandle) ::CloseHandle(AsHandle(FOutput));
}

TChildProcess TChildProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) throw TChildProcessError("No program to start", kErrInvalidParameter);
  std::string commandLine;
  for (const auto& arg : argv) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += QuoteArgument(arg);
  }
  // Makes both pipe ends inheritable; the read end is then taken out again, so that the child gets
  // only the end it writes to.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) Raise("pipe");
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
  // An inheritable copy of our own standard error, so the child's messages go where ours go.
  HANDLE error = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &error, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = error;
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &info);
  // Saved before the CloseHandle calls, which may change it, and put back for Raise. Our copy of
  // the write end has to be closed, or ReadLine would never see the end of the output.
  const DWORD code = ::GetLastError();
  ::CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  if (error) ::CloseHandle(error);
  if (!started) {
    ::CloseHandle(readEnd);
    ::SetLastError(code);
    Raise("Cannot start " + argv[0]);
  }
  ::CloseHandle(info.hThread);
  TChildProcess child;
  child.FId = AsInt(info.hProcess);
  child.FOutput = AsInt(readEnd);
  return child;
}

bool TChildProcess::ReadLine(std::string& line) {
  for (;;) {
    // One chunk may hold several lines; what follows the first LF waits in FPending for the next
    // call.
    const std::size_t lf = FPending.find('\n');
    if (lf != std::string::npos) {
      line = FPending.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FPending.erase(0, lf + 1);
      return true;
    }
    char chunk[512];
    DWORD n = 0;
    // Blocks until the child writes; fails once the pipe is empty and its last write end is
    // closed.
    if (FOutput == kNoHandle || !::ReadFile(AsHandle(FOutput), chunk, sizeof chunk, &n, nullptr) || n == 0)
      return false;
    FPending.append(chunk, n);
  }
}

TProcessStatus TChildProcess::Status() const {
  TProcessStatus status;
  if (FId <= 0) return status;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (::K32GetProcessMemoryInfo(AsHandle(FId), &memory, sizeof memory)) {
    status.PeakResidentKiB = memory.PeakWorkingSetSize / 1024;
    status.ResidentKiB = memory.WorkingSetSize / 1024;
  }
  const DWORD id = ::GetProcessId(AsHandle(FId));
  // This snapshot lists the threads of the whole system, hence the owner check in the loop.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == id) ++status.Threads;
    }
    ::CloseHandle(snapshot);
  }
  return status;
}

// A child that has already exited keeps its own exit code, and Wait returns that instead of 143.
int TChildProcess::Stop() {
  if (FId <= 0) return -1;
  ::TerminateProcess(AsHandle(FId), kStoppedCode);
  return Wait();
}

int TChildProcess::Wait() {
  if (FId <= 0) return -1;
  HANDLE process = AsHandle(FId);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  // Makes a later Stop or Wait return -1 and keeps the destructor off the closed handle; FOutput
  // stays open, so remaining output can still be read.
  FId = kNoHandle;
  // Codes above INT_MAX come out negative: 0xC0000005 gives -1073741819.
  return known ? static_cast<int>(code) : -1;
}

}  // namespace platform
