/*
 * Grants turns by ticket: Await moves the front ticket out of FWaiting and sets FBusy, and until
 * End clears it no other ticket gets a turn.
 */
#include "converter/core/turn_queue.h"

#include <algorithm>

namespace converter {

TTurnQueue& TTurnQueue::Program() {
  static TTurnQueue queue;
  return queue;
}

TTurnQueue::TTicket TTurnQueue::Join() {
  std::lock_guard lock(FMutex);
  const TTicket ticket = FNext++;
  FWaiting.push_back(ticket);
  return ticket;
}

bool TTurnQueue::Await(TTicket ticket) {
  std::unique_lock lock(FMutex);
  auto waiting = [&] { return std::find(FWaiting.begin(), FWaiting.end(), ticket) != FWaiting.end(); };
  FCv.wait(lock, [&] { return !waiting() || (!FBusy && FWaiting.front() == ticket); });
  if (!waiting()) return false;
  FWaiting.pop_front();
  FBusy = true;
  return true;
}

void TTurnQueue::Leave(TTicket ticket) {
  std::lock_guard lock(FMutex);
  const auto found = std::find(FWaiting.begin(), FWaiting.end(), ticket);
  if (found == FWaiting.end()) return;
  FWaiting.erase(found);
  // Wakes all waiters, since they share FCv: with 1 and 2 waiting, Leave(1) must let 1 return
  // false and 2 see itself in front.
  FCv.notify_all();
}

void TTurnQueue::End() {
  std::lock_guard lock(FMutex);
  FBusy = false;
  FCv.notify_all();
}

std::size_t TTurnQueue::Waiting() const {
  std::lock_guard lock(FMutex);
  return FWaiting.size();
}

}  // namespace converter
