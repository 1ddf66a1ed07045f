// The HTTP server's metrics: requests by method, route and status, their
// durations by method and route, and the requests the server refused itself.
#pragma once

#include <array>
#include <atomic>

#include "internal/platform/http/observer.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/exposition.hpp"
#include "internal/platform/metrics/series_table.hpp"

namespace kestrova::metrics {

// The route label of a request that matched no route (404, 405); patterns
// begin with "/", so it never names a real one.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class HttpMetrics final : public http::Observer {
 public:
  HttpMetrics();

  void Served(const http::Request& r, int status, std::chrono::nanoseconds took) noexcept override;
  void Refused(std::string_view rawAnswer) noexcept override;

  // Writes the families, with the connections of server when given.
  void Write(Exposition& out, const http::ConnectionCounts* connections) const;

 private:
  // Distinct statuses one method and route can count; a route answers with
  // a handful, so running out means a bug, counted in dropped_.
  static constexpr std::size_t kStatusSlots = 24;
  static constexpr std::size_t kSeriesCells = kStatusSlots + HistogramCells::kSize;
  static constexpr std::size_t kStatusCells = 600;

  SeriesTable series_;                                                      // method, route
  std::unique_ptr<std::array<std::atomic<int>, kStatusSlots>[]> statuses_;  // per series
  Cells cells_;    // per series: the status counts, then the histogram
  Cells refused_;  // by status code
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace kestrova::metrics
