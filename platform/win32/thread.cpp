// Win32 backend of platform/thread.h: _beginthreadex, so that the C runtime knows the
// thread, with the stack size as the thread's reservation.
#include "platform/thread.h"

#include <process.h>
#include <windows.h>

#include <memory>

namespace platform {
namespace {

unsigned __stdcall ThreadEntry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
  }
  return 0;
}

}  // namespace

void StartDetachedThread(std::function<void()> body, std::size_t stackSize) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // The system rounds the reservation up to its allocation granularity itself.
  const unsigned size = stackSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(stackSize);
  const std::uintptr_t handle = ::_beginthreadex(nullptr, size, ThreadEntry, owned.get(),
                                                 stackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (handle == 0) {
    // The system's reason from the thread creation under _beginthreadex.
    const DWORD code = ::GetLastError();
    const int number = code != 0 ? static_cast<int>(code) : kErrNotEnoughMemory;
    throw TThreadStartError(ErrorText("Cannot start a thread", number), number);
  }
  owned.release();  // the new thread owns it now
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace platform
