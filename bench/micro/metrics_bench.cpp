// Micro-benchmark of what the operations port adds to every public request:
// one observation of method, route, status and duration, from one thread and
// from several at once (each adds to its own shard).
#include <benchmark/benchmark.h>

#include <chrono>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/metrics/http_metrics.hpp"

namespace {

using namespace std::chrono_literals;

kestrova::metrics::HttpMetrics& BenchMetrics() {
  static kestrova::metrics::HttpMetrics metrics;
  return metrics;
}

void BM_ObserveRequest(benchmark::State& state) {
  kestrova::http::Request request("GET", "/api/v1/requests/42", {},
                                  kestrova::Context::Background());
  request.SetRoute("/api/v1/requests/{id}");
  for (auto _ : state) {
    // The two clock reads of a real observation, then the counting.
    const auto started = std::chrono::steady_clock::now();
    BenchMetrics().Served(request, 200, std::chrono::steady_clock::now() - started);
  }
}
BENCHMARK(BM_ObserveRequest)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
