/*
 * Counts responses and read times in atomic counters split over shards, and adds them up on
 * demand. The two Record methods pick a shard by index modulo the shard count and raise its
 * counters; Snapshot loads them and turns the buckets into the cumulative form. Relaxed order
 * suffices, since no counter guards other data.
 */
#include "http/request_stats.h"

#include <cmath>

namespace http {

TRequestStats::TRequestStats(std::size_t shards) {
  // At least one shard must exist, as the Record methods divide by their number.
  if (shards == 0) shards = 1;
  for (std::size_t i = 0; i < shards; ++i) FShards.push_back(std::make_unique<TShard>());
}

TRequestStats::~TRequestStats() = default;

void TRequestStats::RecordStatus(std::size_t shard, int status) noexcept {
  if (status < 100 || status > 599) status = 500;
  FShards[shard % FShards.size()]->ByStatus[static_cast<std::size_t>(status - 100)].fetch_add(
      1, std::memory_order_relaxed);
}

void TRequestStats::RecordRead(std::size_t shard, double seconds) noexcept {
  TShard& s = *FShards[shard % FShards.size()];
  // Written with a negation so that NaN also becomes 0.
  if (!(seconds >= 0)) seconds = 0;
  std::size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  // 0.0003 s passes the first three bounds and lands in bucket 3 (up to 0.0005); past 1 s the
  // index is 12, the +Inf bucket.
  s.Buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  s.Count.fetch_add(1, std::memory_order_relaxed);
  s.SumNs.fetch_add(static_cast<std::uint64_t>(std::llround(seconds * 1e9)), std::memory_order_relaxed);
}

TRequestStatsSnapshot TRequestStats::Snapshot() const {
  TRequestStatsSnapshot snapshot;
  snapshot.LatencyBounds.assign(kLatencyBounds.begin(), kLatencyBounds.end());
  std::vector<std::uint64_t> buckets(kLatencyBounds.size() + 1, 0);
  std::uint64_t sumNs = 0;
  for (const auto& shard : FShards) {
    for (std::size_t i = 0; i < shard->ByStatus.size(); ++i) {
      const std::uint64_t n = shard->ByStatus[i].load(std::memory_order_relaxed);
      if (n != 0) snapshot.RequestsByStatus[static_cast<int>(i) + 100] += n;
    }
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += shard->Buckets[i].load(std::memory_order_relaxed);
    sumNs += shard->SumNs.load(std::memory_order_relaxed);
  }
  // Cumulative, as Prometheus counts them; the count is the +Inf bucket, so that the
  // buckets never exceed it even while other threads record.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    running += buckets[i];
    snapshot.LatencyBuckets.push_back(running);
  }
  snapshot.LatencyCount = running + buckets.back();
  snapshot.LatencySum = static_cast<double>(sumNs) / 1e9;
  return snapshot;
}

}  // namespace http
