#pragma once
// The running program itself: its executable, its stop signals, local time.
//
// Thread safety: all functions may be called from any thread, except BlockStopSignals
// (see there).
//
// On Windows the stop requests are console control events: Ctrl-C is the interrupt, a
// closed console, logoff or shutdown (and Ctrl-Break, unless it asks for the reload) the
// terminate request; Windows has no hang-up, so with BlockStopAndReloadSignals Ctrl-Break
// asks for the reload. LimitHeapArenas does nothing there.

#include <ctime>
#include <string>
#include <vector>

namespace platform {

// Full path of the running executable ("" when the system cannot tell).
std::string ExecutablePath();

// The program's arguments after its name. POSIX: argv as it is. Windows: from the
// command line's characters, as path strings (a character the ANSI code page cannot
// hold is marked, platform/win32/wide_path.h), so that such a path given to a command
// still names its file.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes SIGINT and SIGTERM (interrupt and terminate) wait for WaitForStopSignal instead
// of ending the process. Call on the main thread before any other thread starts, so
// that every thread inherits it.
void BlockStopSignals();
// Blocks the caller until an interrupt or terminate request arrives; returns its number.
int WaitForStopSignal();
// Sends the process itself a terminate request (wakes WaitForStopSignal).
void RaiseStopSignal();

// As BlockStopSignals, and the hang-up signal (a request to re-read the configuration)
// waits for WaitForStopOrReload instead of ending the process.
void BlockStopAndReloadSignals();
enum class TProcessRequest { Stop, Reload };
// Blocks the caller until an interrupt or terminate request (Stop) or a hang-up (Reload)
// arrives. Needs BlockStopAndReloadSignals.
TProcessRequest WaitForStopOrReload();
// What an operator does to send those requests, for help texts: "SIGINT/SIGTERM" and
// "SIGHUP" here, the console's keys on Windows.
struct TRequestNames {
  const char* Stop;
  const char* Reload;
};
TRequestNames StopAndReloadNames();

// Caps the separate heaps the memory allocator keeps for threads. Each reserves a large
// stretch of address space for good, so a server with a thread per connection can run out
// of address space (under a limit) for a big allocation long after its threads are gone.
// Call before other threads start.
void LimitHeapArenas(int count);

// Broken-down local time of t.
std::tm LocalTime(std::time_t t);

}  // namespace platform
