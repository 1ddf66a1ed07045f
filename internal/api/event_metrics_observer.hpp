// The service's event metrics as the event hub's observer.
#pragma once

#include "internal/platform/metrics/event_metrics.hpp"
#include "internal/service/event_observer.hpp"

namespace kestrova::api {

class EventMetricsObserver final : public service::EventObserver {
 public:
  explicit EventMetricsObserver(metrics::EventMetrics& metrics) : metrics_(metrics) {}

  void StreamOpened() noexcept override { metrics_.StreamOpened(); }
  void StreamClosed() noexcept override { metrics_.StreamClosed(); }
  void Delivered(std::uint64_t count) noexcept override { metrics_.Delivered(count); }
  void Dropped(std::uint64_t count) noexcept override { metrics_.Dropped(count); }
  void Lag(std::chrono::nanoseconds lag) noexcept override { metrics_.Lag(lag); }
  void NotificationsMissing(bool missing) noexcept override {
    metrics_.NotificationsMissing(missing);
  }
  void ListenerReconnected() noexcept override { metrics_.ListenerReconnected(); }

 private:
  metrics::EventMetrics& metrics_;
};

}  // namespace kestrova::api
