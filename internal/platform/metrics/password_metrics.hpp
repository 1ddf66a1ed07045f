// The password hashes and verifications: how many wait for a CPU thread,
// how many run, and how long they take, as the CPU pool reports them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/platform/cpu/observer.hpp"
#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/exposition.hpp"

namespace kestrova::metrics {

class PasswordMetrics final : public cpu::Observer {
 public:
  PasswordMetrics();

  void Queued(cpu::Work work, int delta) noexcept override {
    at(queued_, work).fetch_add(delta, kRelaxed);
  }
  void Running(cpu::Work work, int delta) noexcept override {
    at(running_, work).fetch_add(delta, kRelaxed);
  }
  void Took(cpu::Work work, std::chrono::nanoseconds took) noexcept override;

  void Write(Exposition& out) const;

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  using Gauges = std::array<std::atomic<std::int64_t>, 2>;
  static std::atomic<std::int64_t>& at(Gauges& gauges, cpu::Work work) {
    return gauges[static_cast<std::size_t>(work)];
  }

  Gauges queued_{};
  Gauges running_{};
  Cells durations_;  // one histogram per operation
};

}  // namespace kestrova::metrics
