#include "internal/platform/metrics/event_metrics.hpp"

#include <span>

namespace kestrova::metrics {

EventMetrics::EventMetrics() : counters_(3), lag_(HistogramCells::kSize) {}

void EventMetrics::Lag(std::chrono::nanoseconds lag) noexcept {
  HistogramCells::Observe(
      lag_, 0, lag < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : lag);
}

void EventMetrics::Write(Exposition& out) const {
  const std::int64_t open = open_.load(kRelaxed);
  out.Family("kestrova_event_streams_open", "gauge", "Event streams open on this instance.");
  out.Sample("kestrova_event_streams_open", {}, static_cast<std::uint64_t>(open < 0 ? 0 : open));
  out.Family("kestrova_events_delivered_total", "counter",
             "Events written to the streams of this instance.");
  out.Sample("kestrova_events_delivered_total", {}, counters_.Sum(kDelivered));
  out.Family("kestrova_events_dropped_total", "counter",
             "Events dropped with a stream whose client did not read them in time.");
  out.Sample("kestrova_events_dropped_total", {}, counters_.Sum(kDropped));
  out.Family(
      "kestrova_events_listener_reconnects_total", "counter",
      "Times the listening database connection broke or could not be opened, and was tried again.");
  out.Sample("kestrova_events_listener_reconnects_total", {}, counters_.Sum(kReconnects));
  out.Family("kestrova_events_notifications_missing", "gauge",
             "1 when notifications do not reach the listening connection (a pooler in "
             "transaction mode on its way): events of other instances come with the "
             "once-a-second read.");
  out.Sample("kestrova_events_notifications_missing", {},
             static_cast<std::uint64_t>(missing_.load(kRelaxed) ? 1 : 0));
  out.Family("kestrova_event_delivery_lag_seconds", "histogram",
             "Time from an event's transaction to its write to a stream.");
  out.Histogram("kestrova_event_delivery_lag_seconds", std::span<const Label>{}, lag_, 0);
}

}  // namespace kestrova::metrics
