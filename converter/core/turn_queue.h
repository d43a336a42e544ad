#pragma once
// The program's one queue of turns: one import run (or lone ImportDocument) at a time in
// the whole program, whatever asked for it, served in order of arrival. The run service
// queues its local and remote runs here, and a runner used on its own (a test, a bench)
// takes its turn here too, so the two can never overlap.
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace converter {

class TTurnQueue {
public:
  using TTicket = std::uint64_t;

  // The program's queue.
  static TTurnQueue& Program();

  // A place at the back of the queue.
  TTicket Join();
  // Waits until ticket's turn comes and takes it: true. False when the ticket left the
  // queue (Leave) before its turn came.
  bool Await(TTicket ticket);
  // The ticket gives up its place; nothing when it is not waiting (its turn came, or it
  // left before).
  void Leave(TTicket ticket);
  // The turn under way ends; the next ticket's turn may come.
  void End();

  // Tickets waiting for their turn.
  std::size_t Waiting() const;

private:
  mutable std::mutex FMutex;
  std::condition_variable FCv;
  std::deque<TTicket> FWaiting;  // in order of arrival
  TTicket FNext = 0;
  bool FBusy = false;
};

// A turn of the program's queue, held from construction (which waits for it) to destruction.
class TTurn {
public:
  TTurn() {
    TTurnQueue& queue = TTurnQueue::Program();
    queue.Await(queue.Join());
  }
  ~TTurn() { TTurnQueue::Program().End(); }
  TTurn(const TTurn&) = delete;
  TTurn& operator=(const TTurn&) = delete;
};

}  // namespace converter
