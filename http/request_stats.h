#pragma once
// What `karbex http` has answered so far, for /metrics: requests by status and the time
// a document read took. Recorded by the server's threads, read by the metrics page.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

// The collector. Each server thread records into a shard of its own (no cache line is
// shared between threads on the hot path); Snapshot adds the shards up.
//
// Thread safety: Record* on shard i from one thread at a time per shard (any thread
// when shards is 1 and calls are few: the counters are atomic); Snapshot from any thread
// at any time: it sees each counter as of some moment during the call.
class TRequestStats {
public:
  // Upper bounds of the latency buckets, in seconds (the last bucket, +Inf, is implied).
  static constexpr std::array<double, 12> kLatencyBounds{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                         0.005,   0.01,   0.025,   0.05,   0.1,   1.0};

  explicit TRequestStats(std::size_t shards = 1);
  ~TRequestStats();
  TRequestStats(const TRequestStats&) = delete;
  TRequestStats& operator=(const TRequestStats&) = delete;

  std::size_t ShardCount() const noexcept { return FShards.size(); }
  // One response with status (100..599; others are counted as 500).
  void RecordStatus(std::size_t shard, int status) noexcept;
  // One document read that took seconds.
  void RecordRead(std::size_t shard, double seconds) noexcept;

  TRequestStatsSnapshot Snapshot() const;

private:
  struct alignas(64) TShard {
    std::array<std::atomic<std::uint64_t>, 500> ByStatus{};                       // status - 100
    std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> Buckets{};  // not cumulative
    std::atomic<std::uint64_t> Count{0};
    std::atomic<std::uint64_t> SumNs{0};
  };
  std::vector<std::unique_ptr<TShard>> FShards;
};

}  // namespace http
