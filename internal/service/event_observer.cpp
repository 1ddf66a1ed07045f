#include "internal/service/event_observer.hpp"

namespace kestrova::service {

namespace {

class Unobserved final : public EventObserver {
 public:
  void StreamOpened() noexcept override {}
  void StreamClosed() noexcept override {}
  void Delivered(std::uint64_t) noexcept override {}
  void Dropped(std::uint64_t) noexcept override {}
  void Lag(std::chrono::nanoseconds) noexcept override {}
  void NotificationsMissing(bool) noexcept override {}
  void ListenerReconnected() noexcept override {}
};

}  // namespace

EventObserver& NoEventObserver() {
  static Unobserved none;
  return none;
}

}  // namespace kestrova::service
