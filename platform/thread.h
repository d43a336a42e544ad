#pragma once
// Threads with a chosen stack size.
//
// Contract: StartDetachedThread runs body on a new thread that nobody joins; the body's
// own exceptions are swallowed at its top (a thread never ends the process). When the
// system refuses a new thread (resource limits), TThreadStartError is raised and body is
// not run.

#include "platform/error.h"

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Code() is a kErr* number of platform/error.h.
class TThreadStartError : public TPlatformError {
public:
  using TPlatformError::TPlatformError;
};

// stackSize 0 takes the system's default; others are rounded up to what the system accepts.
void StartDetachedThread(std::function<void()> body, std::size_t stackSize);

}  // namespace platform
