#pragma once
// The running program itself: its executable, its stop signals, local time.
//
// Thread safety: all functions may be called from any thread, except BlockStopSignals
// (see there).

#include <ctime>
#include <string>

namespace platform {

// Full path of the running executable ("" when the system cannot tell).
std::string ExecutablePath();

// Makes SIGINT and SIGTERM (interrupt and terminate) wait for WaitForStopSignal instead
// of ending the process. Call on the main thread before any other thread starts, so
// that every thread inherits it.
void BlockStopSignals();
// Blocks the caller until an interrupt or terminate request arrives; returns its number.
int WaitForStopSignal();
// Sends the process itself a terminate request (wakes WaitForStopSignal).
void RaiseStopSignal();

// Broken-down local time of t.
std::tm LocalTime(std::time_t t);

}  // namespace platform
