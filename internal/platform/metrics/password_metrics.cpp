#include "internal/platform/metrics/password_metrics.hpp"

#include <string_view>

namespace kestrova::metrics {

namespace {

// The operation labels, in the order of cpu::Work.
constexpr std::array<std::string_view, 2> kOpLabels{"hash", "verify"};
static_assert(static_cast<std::size_t>(cpu::Work::kPasswordHash) == 0 &&
              static_cast<std::size_t>(cpu::Work::kPasswordVerify) == 1);

}  // namespace

PasswordMetrics::PasswordMetrics() : durations_(2 * HistogramCells::kSize) {}

void PasswordMetrics::Took(cpu::Work work, std::chrono::nanoseconds took) noexcept {
  HistogramCells::Observe(durations_, static_cast<std::size_t>(work) * HistogramCells::kSize, took);
}

void PasswordMetrics::Write(Exposition& out) const {
  auto gauge = [&](std::string_view name, std::string_view help, const Gauges& gauges) {
    out.Family(name, "gauge", help);
    for (std::size_t i = 0; i < kOpLabels.size(); ++i) {
      const auto value = gauges[i].load(kRelaxed);
      // The gauges are signed; a negative reading is written as 0, since the cast would make -1 a
      // number of 20 digits.
      out.Sample(name, {{"operation", kOpLabels[i]}},
                 static_cast<std::uint64_t>(value < 0 ? 0 : value));
    }
  };
  gauge("kestrova_password_operations_queued",
        "Password hashes and verifications waiting for a CPU thread.", queued_);
  gauge("kestrova_password_operations_in_progress",
        "Password hashes and verifications running on a CPU thread.", running_);
  out.Family("kestrova_password_operation_duration_seconds", "histogram",
             "Time a password hash or verification took on its CPU thread.");
  for (std::size_t i = 0; i < kOpLabels.size(); ++i) {
    const std::array<Label, 1> labels{Label{"operation", kOpLabels[i]}};
    out.Histogram("kestrova_password_operation_duration_seconds", labels, durations_,
                  i * HistogramCells::kSize);
  }
}

}  // namespace kestrova::metrics
