/*
 * Runs a callable on a detached thread: the body moves to the heap, its pointer travels through
 * pthread_create, and ThreadEntry runs and frees it. A failed start is thrown to the caller.
 */
#include "platform/thread.h"

#include "platform/posix/error_number.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {
namespace {

void* ThreadEntry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  // An exception leaving a thread's start function would end the whole process, so what the body
  // throws is dropped here.
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

void StartDetachedThread(std::function<void()> body, std::size_t stackSize) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0)
    throw TThreadStartError(posix::ErrnoText("Cannot prepare a thread", rc), posix::ErrorNumber(rc));
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = stackSize < minimum ? minimum : stackSize;
    // Rounded up to whole pages, which some systems demand: with 4096-byte pages 20000 becomes
    // 20480.
    size = (size + page - 1) / page * page;
    ::pthread_attr_setstacksize(&attr, size);
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id;
  int rc = ::pthread_create(&id, &attr, ThreadEntry, owned.get());
  ::pthread_attr_destroy(&attr);
  // EAGAIN: out of threads or memory for them, not a lock.
  if (rc != 0)
    throw TThreadStartError(posix::ErrnoText("Cannot start a thread", rc),
                            rc == EAGAIN ? kErrNotEnoughMemory : posix::ErrorNumber(rc));
  // The thread may already have run and freed the body, so owned only lets go of the pointer
  // without touching it. Until here a throw still frees the body.
  owned.release();  // the new thread owns it now
}

}  // namespace platform
