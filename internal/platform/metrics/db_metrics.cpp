#include "internal/platform/metrics/db_metrics.hpp"

#include <algorithm>
#include <array>

#include "internal/platform/pg/errors.hpp"

namespace kestrova::metrics {

namespace {

// The service has a few dozen statements.
constexpr std::size_t kStatementCapacity = 256;
// Indexed by Outcome, so the order must follow the enum's.
constexpr std::array<std::string_view, 3> kOutcomeLabels{"ok", "error", "cancelled"};

// The statement label: its name; the pool's ping has none.
std::string_view statementLabel(std::string_view name) {
  return name.empty() ? std::string_view("ping") : name;
}

}  // namespace

DbMetrics::DbMetrics()
    : statements_(1, kStatementCapacity),
      statementCells_(kStatementCapacity * kSeriesCells),
      acquireCells_(HistogramCells::kSize) {}

Outcome OutcomeOf(const Error& error) {
  // 57014: the server cancelled the statement, as the pool asks it to when
  // the request's context is cancelled.
  if (error.Is(pg::ErrCanceled) || pg::SqlState(error) == "57014") {
    return Outcome::kCancelled;
  }
  return Outcome::kError;
}

void DbMetrics::Acquired(std::chrono::nanoseconds waited) noexcept {
  HistogramCells::Observe(acquireCells_, 0, waited);
}

void DbMetrics::Ran(std::string_view name, const Error* error,
                    std::chrono::nanoseconds took) noexcept {
  statement(name, error == nullptr ? Outcome::kOk : OutcomeOf(*error), took, true);
}

void DbMetrics::Refused(std::string_view name, const Error& error) noexcept {
  statement(name, OutcomeOf(error), {}, false);
}

void DbMetrics::statement(std::string_view name, Outcome outcome, std::chrono::nanoseconds took,
                          bool ran) noexcept {
  const std::array<std::string_view, 1> labels{statementLabel(name)};
  auto slot = statements_.Find(labels);
  if (!slot) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t first = *slot * kSeriesCells;
  statementCells_.Add(first + static_cast<std::size_t>(outcome));
  if (ran) {
    HistogramCells::Observe(statementCells_, first + kOutcomes, took);
  }
}

void DbMetrics::Write(Exposition& out, const PoolCounts& pool) const {
  const std::int64_t connecting =
      std::max<std::int64_t>(0, connecting_.load(std::memory_order_relaxed));
  const std::int64_t idle = pool.idle;
  // total includes the connections being opened: 10 in total, 4 idle and 2 connecting leave 4 in
  // use. The counter and the pool's numbers are not read as one, so the difference is held at
  // zero; a negative one would turn into a huge unsigned value.
  const std::int64_t inUse = std::max<std::int64_t>(0, pool.total - pool.idle - connecting);
  out.Family("kestrova_db_pool_connections", "gauge",
             "Database pool connections by state: idle, in use, or being opened.");
  out.Sample("kestrova_db_pool_connections", {{"state", "idle"}}, static_cast<std::uint64_t>(idle));
  out.Sample("kestrova_db_pool_connections", {{"state", "in_use"}},
             static_cast<std::uint64_t>(inUse));
  out.Sample("kestrova_db_pool_connections", {{"state", "connecting"}},
             static_cast<std::uint64_t>(connecting));

  out.Family("kestrova_db_pool_acquire_wait_seconds", "histogram",
             "Time a statement waited for a pooled connection.");
  out.Histogram("kestrova_db_pool_acquire_wait_seconds", {}, acquireCells_, 0);

  // One snapshot serves both families, so they list the same names. Each family has its own loop
  // because the format wants a family's lines together.
  const auto series = statements_.Snapshot();
  out.Family("kestrova_db_statements_total", "counter",
             "Statements run, by name and outcome (ok, error, cancelled).");
  for (const auto& s : series) {
    for (std::size_t i = 0; i < kOutcomes; ++i) {
      out.Sample("kestrova_db_statements_total",
                 {{"name", (*s.labels)[0]}, {"outcome", kOutcomeLabels[i]}},
                 statementCells_.Sum(s.slot * kSeriesCells + i));
    }
  }
  out.Family("kestrova_db_statement_duration_seconds", "histogram",
             "Time a statement took on its connection, by name.");
  for (const auto& s : series) {
    const std::array<Label, 1> labels{Label{"name", (*s.labels)[0]}};
    out.Histogram("kestrova_db_statement_duration_seconds", labels, statementCells_,
                  s.slot * kSeriesCells + kOutcomes);
  }
  out.Family("kestrova_db_statements_uncounted_total", "counter",
             "Statements left out of the per-name counts because the name table was full.");
  out.Sample("kestrova_db_statements_uncounted_total", {},
             dropped_.load(std::memory_order_relaxed));
}

}  // namespace kestrova::metrics
