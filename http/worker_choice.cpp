/*
 * Picks a connection's thread by CPU or by turn, then diverts it to the least busy one.
 */
#include "http/worker_choice.h"

#include <algorithm>

namespace http {

bool MayTakeMore(std::size_t worker, const std::vector<std::size_t>& open) {
  // With open {10, 3} the limit is 2 * 3 + 4 = 10, so thread 0 still passes; at 11 it fails.
  return open[worker] <= 2 * *std::min_element(open.begin(), open.end()) + kWorkerSpareConnections;
}

std::size_t ChooseWorker(std::optional<unsigned> incomingCpu, const std::vector<std::size_t>& open, std::size_t& turn) {
  const std::size_t workers = open.size();
  std::size_t chosen;
  if (incomingCpu) {
    chosen = *incomingCpu % workers;
  } else {
    chosen = turn % workers;
    turn = (chosen + 1) % workers;
  }
  if (MayTakeMore(chosen, open)) return chosen;
  return static_cast<std::size_t>(std::min_element(open.begin(), open.end()) - open.begin());
}

}  // namespace http
