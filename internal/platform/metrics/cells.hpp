// Counting cells for the hot path. Each thread adds to a shard of its own
// with relaxed atomics, so threads serving requests side by side never write
// the same cache line and never wait for each other; a scrape sums the shards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova::metrics {

// More threads than shards share shards, which stays correct (the adds are
// atomic) and only costs some cache traffic.
inline constexpr std::size_t kShards = 8;

// The calling thread's shard, fixed on its first use.
std::size_t ThisShard() noexcept;

class Cells {
 public:
  explicit Cells(std::size_t count);

  void Add(std::size_t cell, std::uint64_t n = 1) noexcept {
    base_[ThisShard() * stride_ + cell].fetch_add(n, std::memory_order_relaxed);
  }
  // The total over every shard.
  std::uint64_t Sum(std::size_t cell) const noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  std::size_t count_;
  std::size_t stride_;  // cells per shard, a whole number of cache lines
  std::unique_ptr<std::atomic<std::uint64_t>[]> storage_;
  std::atomic<std::uint64_t>* base_;  // storage_ aligned to a cache line
};

// The upper bounds of every duration histogram, in seconds: from well under a
// millisecond (a cached answer) to ten seconds (a statement stuck on a lock).
inline constexpr std::array<double, 14> kDurationBounds{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A duration histogram laid out in cells from `first`: one per bound (not
// cumulative), one for everything above the last bound, then the sum of the
// observed durations in nanoseconds.
struct HistogramCells {
  static constexpr std::size_t kSize = kDurationBounds.size() + 2;
  static constexpr std::size_t kSumCell = kDurationBounds.size() + 1;

  static void Observe(Cells& cells, std::size_t first, std::chrono::nanoseconds took) noexcept;
};

}  // namespace kestrova::metrics
