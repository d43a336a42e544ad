#pragma once
// Threads with a chosen stack size.
//
// Contract: StartDetachedThread runs body on a new thread that nobody joins; the body's
// own exceptions are swallowed at its top (a thread never ends the process). When the
// system refuses a new thread (resource limits), TThreadStartError is raised and body is
// not run.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace platform {

class TThreadStartError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// stackSize 0 takes the system's default; others are rounded up to what the system accepts.
void StartDetachedThread(std::function<void()> body, std::size_t stackSize);

}  // namespace platform
