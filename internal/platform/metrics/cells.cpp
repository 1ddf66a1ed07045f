/*
 * Spreads counts over kShards blocks of cells, one block per shard, and adds the blocks up again
 * on reading. Writers reach their block through ThisShard, and Sum reads the same cell in each
 * block. HistogramCells::Observe turns one duration into two adds, a bucket and the sum, which are
 * separate relaxed operations, so a reader may see one without the other.
 */
#include "internal/platform/metrics/cells.hpp"

namespace kestrova::metrics {

namespace {

constexpr std::size_t kCellsPerLine = 64 / sizeof(std::atomic<std::uint64_t>);

constexpr std::array<std::int64_t, kDurationBounds.size()> boundsInNanoseconds() {
  std::array<std::int64_t, kDurationBounds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Adding 0.5 rounds to the nearest nanosecond, as the cast alone would cut off.
    out[i] = static_cast<std::int64_t>(kDurationBounds[i] * 1e9 + 0.5);
  }
  return out;
}

constexpr auto kBoundsNs = boundsInNanoseconds();

}  // namespace

std::size_t ThisShard() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

Cells::Cells(std::size_t count)
    : count_(count), stride_((count + kCellsPerLine - 1) / kCellsPerLine * kCellsPerLine) {
  // One spare line so the shards can start on a line boundary.
  storage_ = std::make_unique<std::atomic<std::uint64_t>[]>(stride_ * kShards + kCellsPerLine);
  auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
  // An address 16 bytes past a line skips 48 bytes, so 6 cells; an aligned one skips none.
  std::size_t skip = (64 - address % 64) % 64 / sizeof(std::atomic<std::uint64_t>);
  base_ = storage_.get() + skip;
}

std::uint64_t Cells::Sum(std::size_t cell) const noexcept {
  std::uint64_t total = 0;
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    total += base_[shard * stride_ + cell].load(std::memory_order_relaxed);
  }
  return total;
}

void HistogramCells::Observe(Cells& cells, std::size_t first,
                             std::chrono::nanoseconds took) noexcept {
  const std::int64_t ns = took.count() < 0 ? 0 : took.count();
  std::size_t bucket = 0;
  // A duration equal to a bound stays in that bound's bucket: 3 ms passes three bounds and lands
  // in bucket 3 (5 ms).
  while (bucket < kBoundsNs.size() && ns > kBoundsNs[bucket]) {
    ++bucket;
  }
  cells.Add(first + bucket);
  cells.Add(first + kSumCell, static_cast<std::uint64_t>(ns));
}

}  // namespace kestrova::metrics
