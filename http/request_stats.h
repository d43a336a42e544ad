#pragma once
// What `karbex http` has answered so far, for /metrics: requests by status and the time
// a document read took. Recorded by the server's threads, read by the metrics page.
#include <cstdint>
#include <map>
#include <vector>

namespace http {

struct TRequestStatsSnapshot {
  std::map<int, std::uint64_t> RequestsByStatus;  // status code -> requests answered
  // Read latency of documents (from the request's parse to the body in memory), as a
  // Prometheus histogram: LatencyBuckets[i] counts reads that took at most
  // LatencyBounds[i] seconds (cumulative), LatencyCount and LatencySum all of them.
  std::vector<double> LatencyBounds;
  std::vector<std::uint64_t> LatencyBuckets;
  std::uint64_t LatencyCount = 0;
  double LatencySum = 0;
};

}  // namespace http
