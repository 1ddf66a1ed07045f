// The database pool's metrics: acquire waits, statements by name and
// outcome with their durations, connections being opened. The pool reports
// through its observer, which DbObserver() implements.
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

class DbMetrics {
 public:
  // The process's one instance; it is never destroyed, so hooks may run
  // until the very end of the process.
  static DbMetrics& Get();

  void Acquired(std::chrono::nanoseconds waited) noexcept;
  // A statement that ran (took) or that never got a connection (no took).
  void Statement(std::string_view name, Outcome outcome, std::chrono::nanoseconds took,
                 bool ran) noexcept;
  void ConnectingBegan() noexcept { connecting_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectingEnded() noexcept { connecting_.fetch_sub(1, std::memory_order_relaxed); }

  void Write(Exposition& out, const PoolCounts& pool) const;

 private:
  DbMetrics();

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

// The pool's observer, reporting into DbMetrics::Get(); the service installs
// it with pg::SetObserver when it counts.
pg::Observer& DbObserver();

}  // namespace kestrova::metrics
