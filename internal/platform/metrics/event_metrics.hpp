// Live event streams: how many are open, the events handed to them and the
// ones dropped with a stream that did not keep up, the listening
// connection's reconnects, and the lag from an event's commit to its write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/exposition.hpp"

namespace kestrova::metrics {

// Owned by the composition root, which hands it to the event hub (through
// the hub's observer) and to the operations port.
class EventMetrics {
 public:
  EventMetrics();
  EventMetrics(const EventMetrics&) = delete;
  EventMetrics& operator=(const EventMetrics&) = delete;

  void StreamOpened() noexcept { open_.fetch_add(1, kRelaxed); }
  void StreamClosed() noexcept { open_.fetch_sub(1, kRelaxed); }
  void Delivered(std::uint64_t n) noexcept { counters_.Add(kDelivered, n); }
  void Dropped(std::uint64_t n) noexcept { counters_.Add(kDropped, n); }
  void ListenerReconnected() noexcept { counters_.Add(kReconnects); }
  void Lag(std::chrono::nanoseconds lag) noexcept;
  // Whether notifications fail to reach the listening connection.
  void NotificationsMissing(bool missing) noexcept { missing_.store(missing, kRelaxed); }

  std::int64_t OpenStreams() const noexcept { return open_.load(kRelaxed); }
  void Write(Exposition& out) const;

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  static constexpr std::size_t kDelivered = 0;
  static constexpr std::size_t kDropped = 1;
  static constexpr std::size_t kReconnects = 2;

  std::atomic<std::int64_t> open_{0};
  std::atomic<bool> missing_{false};
  Cells counters_;
  Cells lag_;
};

}  // namespace kestrova::metrics
