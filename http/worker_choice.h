#pragma once
// Which of the server's threads takes a new connection.
#include <cstddef>
#include <optional>
#include <vector>

namespace http {

// Connections beyond twice the least busy thread's that the CPU's own thread may still take.
constexpr std::size_t kWorkerSpareConnections = 4;

// Whether thread worker may take one connection more: it holds no more than twice the
// connections of the least busy thread plus kWorkerSpareConnections.
bool MayTakeMore(std::size_t worker, const std::vector<std::size_t>& open);

// The thread of the CPU the connection came in on (incomingCpu modulo the threads), or,
// where that is not known, the next in turn (turn advances). A client's thread then talks
// to one server thread, and the two take turns on one core instead of each waiting on
// every thread of the other. A thread already holding more than twice the connections of
// the least busy one plus kWorkerSpareConnections leaves the connection to that one, so
// that a client whose connections all come in on one CPU still gets every thread.
// open[i] is what thread i holds now; open is not empty.
std::size_t ChooseWorker(std::optional<unsigned> incomingCpu, const std::vector<std::size_t>& open, std::size_t& turn);

}  // namespace http
