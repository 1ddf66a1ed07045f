// Mail: the messages the relay accepted, the attempts that failed by reason,
// and the outbox as the last look at it found it (the messages waiting and
// how long the oldest of them has waited), as the outbox sender reports
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "internal/platform/mail/observer.hpp"
#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/exposition.hpp"

namespace kestrova::metrics {

// The reasons an attempt fails, in the order of their cells.
inline constexpr std::string_view kMailFailureReasons[] = {
    "invalid_recipient", "connection", "tls", "authentication", "deferred", "rejected", "storage"};

class MailMetrics final : public mail::Observer {
 public:
  MailMetrics();

  void Sent() noexcept override { counters_.Add(0); }
  // A reason without a label in kMailFailureReasons is not counted.
  void Failed(mail::FailureReason reason) noexcept override;
  void Outbox(std::int64_t depth, double oldestAgeSeconds) noexcept override;

  void Write(Exposition& out) const;

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  static constexpr std::size_t kReasons = std::size(kMailFailureReasons);

  Cells counters_;  // sent, then one per reason
  std::atomic<std::int64_t> depth_{0};
  std::atomic<double> oldestAge_{0};
  std::atomic<bool> looked_{false};  // the outbox was read at least once
};

}  // namespace kestrova::metrics
