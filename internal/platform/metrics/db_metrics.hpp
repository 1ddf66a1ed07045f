// The database pool's metrics: acquire waits, statements by name and
// outcome with their durations, connections being opened. They are the
// pool's observer: the composition root makes them and installs them with
// pg::SetObserver when it counts.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/exposition.hpp"
#include "internal/platform/metrics/series_table.hpp"
#include "internal/platform/pg/observer.hpp"

namespace kestrova::metrics {

enum class Outcome { kOk, kError, kCancelled };

// The pool's connections as the pool counts them.
struct PoolCounts {
  int total = 0;  // open or being opened
  int idle = 0;
};

// Installed, they must outlive every pool, and every connection being
// opened, that reports to them.
class DbMetrics final : public pg::Observer {
 public:
  DbMetrics();

  void ConnectingBegan() noexcept override { connecting_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectingEnded() noexcept override { connecting_.fetch_sub(1, std::memory_order_relaxed); }
  void Acquired(std::chrono::nanoseconds waited) noexcept override;
  void Ran(std::string_view name, const Error* error,
           std::chrono::nanoseconds took) noexcept override;
  void Refused(std::string_view name, const Error& error) noexcept override;

  void Write(Exposition& out, const PoolCounts& pool) const;

 private:
  // A statement that ran (took) or that never got a connection (no took).
  void statement(std::string_view name, Outcome outcome, std::chrono::nanoseconds took,
                 bool ran) noexcept;

  static constexpr std::size_t kOutcomes = 3;
  static constexpr std::size_t kSeriesCells = kOutcomes + HistogramCells::kSize;

  SeriesTable statements_;  // name
  Cells statementCells_;    // per statement: the outcomes, then the histogram
  Cells acquireCells_;      // one histogram
  std::atomic<std::int64_t> connecting_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// How a failed statement ended: cancelled (by its request's context or on
// the server at its request) or failed.
Outcome OutcomeOf(const Error& error);

}  // namespace kestrova::metrics
