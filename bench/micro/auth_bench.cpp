// Micro-benchmarks of the two per-request costs of authentication: checking a
// bearer token (every protected request) and verifying a bcrypt hash (log-in).
// The token benchmarks also report heap allocations per operation: this file
// defines malloc (passing on to glibc's), which operator new and OpenSSL
// call as well.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/pkg/jwt/manager.hpp"
#include "internal/pkg/password/password.hpp"

std::atomic<unsigned long> allocations{0};

extern "C" void* __libc_malloc(std::size_t size);

extern "C" void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

using namespace std::chrono_literals;

// Reports the allocations since start per iteration of all threads.
void ReportAllocations(benchmark::State& state, unsigned long start) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - start),
                                                   benchmark::Counter::kAvgIterations);
}

kestrova::jwt::Manager& BenchManager() {
  static kestrova::jwt::Manager manager =
      kestrova::jwt::NewManager("benchmark-secret-of-32-bytes-len", 15min, 168h);
  return manager;
}

void BM_ValidateAccessToken(benchmark::State& state) {
  auto token = BenchManager().GenerateAccessToken(123456, "volunteer@example.com");
  if (!token) {
    state.SkipWithError(token.error().message().c_str());
    return;
  }
  const unsigned long start = allocations.load();
  for (auto _ : state) {
    auto claims = BenchManager().ValidateToken(*token);
    benchmark::DoNotOptimize(claims);
  }
  if (state.thread_index() == 0) {
    ReportAllocations(state, start);
  }
}
BENCHMARK(BM_ValidateAccessToken)->ThreadRange(1, 4);

void BM_GenerateAccessToken(benchmark::State& state) {
  const unsigned long start = allocations.load();
  for (auto _ : state) {
    auto token = BenchManager().GenerateAccessToken(123456, "volunteer@example.com");
    benchmark::DoNotOptimize(token);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_GenerateAccessToken);

void BM_GenerateRefreshToken(benchmark::State& state) {
  for (auto _ : state) {
    auto token = BenchManager().GenerateRefreshToken(123456, "volunteer@example.com");
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_GenerateRefreshToken);

void BM_VerifyPassword(benchmark::State& state) {
  auto hash = kestrova::password::Hash("correct horse battery staple");
  if (!hash) {
    state.SkipWithError(hash.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrova::password::Verify(*hash, "correct horse battery staple"));
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->ThreadRange(1, 2);

}  // namespace

BENCHMARK_MAIN();
