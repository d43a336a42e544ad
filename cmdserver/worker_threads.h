#pragma once
// Threads that serve one connection after another. Starting a thread for every
// connection and ending it afterwards costs more than the short session itself (the
// system maps, clears and unmaps a stack each time, and on a virtual machine that stalls
// the other cores too); a thread that has finished a body waits a while for the next one.
//
// A body runs on a parked thread when one is free, else on a new one. At most MaxParked
// threads wait at once, each for at most Linger; the others end. Close() ends every parked
// thread now; bodies still running finish, and their threads then end.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace cmdserver {

class TWorkerThreads {
public:
  TWorkerThreads(std::size_t stackSize, std::size_t maxParked, std::chrono::milliseconds linger);
  ~TWorkerThreads();  // Close()
  TWorkerThreads(const TWorkerThreads&) = delete;
  TWorkerThreads& operator=(const TWorkerThreads&) = delete;

  // Runs body on a thread of its own until it returns. Raises platform::TThreadStartError,
  // and body is not run, when no thread is free and the system refuses a new one.
  void Run(std::function<void()> body);
  void Close();

  // Threads waiting for a body right now.
  std::size_t Parked() const;

private:
  struct TState;
  static void Serve(const std::shared_ptr<TState>& state, std::function<void()> body);
  std::shared_ptr<TState> FState;
};

}  // namespace cmdserver
