// What live events report as they go: streams opening and closing, the
// events written to them and those dropped with a stream that did not keep
// up, each event's lag from its transaction to its write, and the state of
// the listening connection. The composition root gives the hub the
// service's metrics; with none, nothing is counted.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrova::service {

class EventObserver {
 public:
  virtual ~EventObserver() = default;
  virtual void StreamOpened() noexcept = 0;
  virtual void StreamClosed() noexcept = 0;
  // Events written to a stream's client.
  virtual void Delivered(std::uint64_t count) noexcept = 0;
  // Events dropped with a stream whose client did not read them in time.
  virtual void Dropped(std::uint64_t count) noexcept = 0;
  // From an event's transaction to its write to a stream.
  virtual void Lag(std::chrono::nanoseconds lag) noexcept = 0;
  // Whether notifications fail to reach the listening connection.
  virtual void NotificationsMissing(bool missing) noexcept = 0;
  // The listening connection broke or could not be opened, and is tried again.
  virtual void ListenerReconnected() noexcept = 0;
};

// Counts nothing; lives for the whole process.
EventObserver& NoEventObserver();

}  // namespace kestrova::service
