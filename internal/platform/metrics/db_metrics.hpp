// The database pool's metrics: acquire waits, statements by name and
// outcome with their durations, connections being opened. The pool reports
// through the hooks at the end of this header.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/enabled.hpp"
#include "internal/platform/metrics/exposition.hpp"
#include "internal/platform/metrics/series_table.hpp"
#include "internal/platform/task.hpp"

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

// ---- Hooks for the pool ----

// Awaits the acquisition of a connection and counts its wait.
template <class T>
Task<Result<T>> TimedAcquire(Task<Result<T>> acquire) {
  if (!Enabled()) {
    co_return co_await std::move(acquire);
  }
  const auto started = std::chrono::steady_clock::now();
  Result<T> result = co_await std::move(acquire);
  DbMetrics::Get().Acquired(std::chrono::steady_clock::now() - started);
  co_return result;
}

// Awaits the run of the statement name on a connection and counts it.
template <class T>
Task<Result<T>> TimedStatement(std::string_view name, Task<Result<T>> run) {
  if (!Enabled()) {
    co_return co_await std::move(run);
  }
  const auto started = std::chrono::steady_clock::now();
  Result<T> result = co_await std::move(run);
  DbMetrics::Get().Statement(name, result ? Outcome::kOk : OutcomeOf(result.error()),
                             std::chrono::steady_clock::now() - started, true);
  co_return result;
}

// Counts a statement that failed before it got a connection.
inline void StatementFailed(std::string_view name, const Error& error) noexcept {
  if (Enabled()) {
    DbMetrics::Get().Statement(name, OutcomeOf(error), {}, false);
  }
}

// Counts a connection as being opened for as long as it lives.
class Connecting {
 public:
  Connecting() : counted_(Enabled()) {
    if (counted_) {
      DbMetrics::Get().ConnectingBegan();
    }
  }
  ~Connecting() {
    if (counted_) {
      DbMetrics::Get().ConnectingEnded();
    }
  }
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;

 private:
  bool counted_;
};

}  // namespace kestrova::metrics
