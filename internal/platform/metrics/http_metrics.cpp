/*
 * Counts answered requests per method and route, and refused ones per status. Served turns the two
 * labels into a slot of the series table, which picks both a run of cells and a row of status
 * codes. Statuses claim places in that row as they first occur, and a place's index is also the
 * index of its count. Write walks the same rows to pair each status with its count, while other
 * threads may go on counting.
 */
#include "internal/platform/metrics/http_metrics.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kestrova::metrics {

namespace {

// Enough for every route of the service under each method it serves, and the
// unmatched requests under each method.
constexpr std::size_t kSeriesCapacity = 128;

// The comparison is exact, so "get" is labelled "other".
constexpr std::array<std::string_view, 9> kMethods{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                   "PATCH",   "POST",   "PUT", "TRACE"};

// The method label: one of the standard methods, "other" for anything else
// a client may send, so the label set stays bounded.
std::string_view methodLabel(std::string_view method) {
  auto it = std::find(kMethods.begin(), kMethods.end(), method);
  return it != kMethods.end() ? *it : std::string_view("other");
}

std::string statusText(int status) {
  return std::to_string(status);
}

}  // namespace

// make_unique sets every status to 0, which Served and Write both take to mean a free place.
HttpMetrics::HttpMetrics()
    : series_(2, kSeriesCapacity),
      statuses_(std::make_unique<std::array<std::atomic<int>, kStatusSlots>[]>(kSeriesCapacity)),
      cells_(kSeriesCapacity * kSeriesCells),
      refused_(kStatusCells) {}

void HttpMetrics::Served(const http::Request& r, int status,
                         std::chrono::nanoseconds took) noexcept {
  const std::array<std::string_view, 2> labels{methodLabel(r.Method()),
                                               r.Route().empty() ? kUnmatchedRoute : r.Route()};
  auto slot = series_.Find(labels);
  if (!slot) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A series takes 24 status cells and 16 histogram cells: slot 3 starts at 120 and its histogram
  // at 144.
  const std::size_t first = *slot * kSeriesCells;
  HistogramCells::Observe(cells_, first + kStatusSlots, took);
  // The status takes a slot of this series on its first use.
  auto& statuses = statuses_[*slot];
  // Places fill from the front and never change once taken, so the search meets either its own
  // status or the first free place.
  for (std::size_t i = 0; i < kStatusSlots; ++i) {
    int seen = statuses[i].load(std::memory_order_acquire);
    // When another thread takes the place first, the failed exchange loads that thread's status
    // into seen. If it is the same status the count goes here, otherwise the search moves on; two
    // threads thus can't give one status two places.
    if (seen == 0 && statuses[i].compare_exchange_strong(seen, status)) {
      seen = status;
    }
    if (seen == status) {
      cells_.Add(first + i);
      return;
    }
  }
  // All places hold other statuses. The duration has already been observed, so this request is in
  // the histogram but not in the counts by status.
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

void HttpMetrics::Refused(std::string_view rawAnswer) noexcept {
  const int status = http::RawAnswerStatus(rawAnswer);
  // Cell 0 gathers the answers whose status is not between 1 and 599, which keeps the index inside
  // refused_.
  refused_.Add(status > 0 && status < static_cast<int>(kStatusCells) ? status : 0);
}

void HttpMetrics::Write(Exposition& out, const http::ConnectionCounts* connections) const {
  const auto series = series_.Snapshot();

  out.Family("kestrova_http_requests_total", "counter",
             "HTTP requests answered, by method, route pattern and status.");
  for (const auto& s : series) {
    const std::size_t first = s.slot * kSeriesCells;
    struct Row {
      int status;
      std::uint64_t count;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < kStatusSlots; ++i) {
      int status = statuses_[s.slot][i].load(std::memory_order_acquire);
      if (status != 0) {
        rows.push_back({status, cells_.Sum(first + i)});
      }
    }
    // Places are in order of first use, which differs from run to run; sorting gives a steady
    // order by status.
    std::sort(rows.begin(), rows.end(), [](Row a, Row b) { return a.status < b.status; });
    for (const Row& row : rows) {
      // Labels are only views, so the text needs a variable that outlives the call.
      const std::string status = statusText(row.status);
      out.Sample("kestrova_http_requests_total",
                 {{"method", (*s.labels)[0]}, {"route", (*s.labels)[1]}, {"status", status}},
                 row.count);
    }
  }

  out.Family("kestrova_http_request_duration_seconds", "histogram",
             "Time from the end of a request's headers to the end of its answer.");
  for (const auto& s : series) {
    const std::array<Label, 2> labels{Label{"method", (*s.labels)[0]},
                                      Label{"route", (*s.labels)[1]}};
    out.Histogram("kestrova_http_request_duration_seconds", labels, cells_,
                  s.slot * kSeriesCells + kStatusSlots);
  }

  out.Family("kestrova_http_requests_refused_total", "counter",
             "Requests the server refused before any handler saw them (limits, malformed "
             "framing), by the status it answered.");
  // Only statuses that occurred are written, not all 600; a "0" label stands for the answers
  // gathered in cell 0.
  for (int status = 0; status < static_cast<int>(kStatusCells); ++status) {
    if (std::uint64_t n = refused_.Sum(status); n > 0) {
      out.Sample("kestrova_http_requests_refused_total", {{"status", statusText(status)}}, n);
    }
  }

  out.Family("kestrova_http_requests_uncounted_total", "counter",
             "Requests left out of the per-route counts because a label table was full.");
  out.Sample("kestrova_http_requests_uncounted_total", {},
             dropped_.load(std::memory_order_relaxed));

  // Without connection counts the whole family is left out, rather than written as zeros.
  if (connections != nullptr) {
    out.Family("kestrova_http_connections", "gauge", "Open HTTP connections by state.");
    out.Sample("kestrova_http_connections", {{"state", "reading"}},
               static_cast<std::uint64_t>(connections->reading));
    out.Sample("kestrova_http_connections", {{"state", "active"}},
               static_cast<std::uint64_t>(connections->active));
    out.Sample("kestrova_http_connections", {{"state", "idle"}},
               static_cast<std::uint64_t>(connections->idle));
  }
}

}  // namespace kestrova::metrics
