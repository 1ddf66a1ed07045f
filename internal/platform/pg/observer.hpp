// What the pool reports as it works: connections being opened, the wait for
// a connection, and each statement with its outcome and duration. The
// service's metrics implement it and install it at start-up when they
// count; with none installed, every hook returns at once without reading
// the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ConnectingBegan() noexcept = 0;
  virtual void ConnectingEnded() noexcept = 0;
  // A request got a connection for itself (or failed to) after waited.
  virtual void Acquired(std::chrono::nanoseconds waited) noexcept = 0;
  // The statement name ran on a connection for took; error is null when it
  // succeeded.
  virtual void Ran(std::string_view name, const Error* error,
                   std::chrono::nanoseconds took) noexcept = 0;
  // The statement name failed before it got a connection.
  virtual void Refused(std::string_view name, const Error& error) noexcept = 0;
};

namespace detail {
inline std::atomic<Observer*> observer{nullptr};
}  // namespace detail

// Installs the process's observer (it must outlive every pool); called once
// at start-up, before serving.
inline void SetObserver(Observer* observer) noexcept {
  detail::observer.store(observer, std::memory_order_relaxed);
}
inline Observer* CurrentObserver() noexcept {
  return detail::observer.load(std::memory_order_relaxed);
}

namespace detail {

// Awaits the acquisition of a connection and reports its wait.
template <class T>
Task<Result<T>> TimedAcquire(Task<Result<T>> acquire) {
  Observer* observer = CurrentObserver();
  if (observer == nullptr) {
    co_return co_await std::move(acquire);
  }
  const auto started = std::chrono::steady_clock::now();
  Result<T> result = co_await std::move(acquire);
  observer->Acquired(std::chrono::steady_clock::now() - started);
  co_return result;
}

// Reports a statement that failed before it got a connection.
inline void StatementRefused(std::string_view name, const Error& error) noexcept {
  if (Observer* observer = CurrentObserver()) {
    observer->Refused(name, error);
  }
}

// Reports a connection as being opened for as long as it lives.
class Connecting {
 public:
  Connecting() : observer_(CurrentObserver()) {
    if (observer_ != nullptr) {
      observer_->ConnectingBegan();
    }
  }
  ~Connecting() {
    if (observer_ != nullptr) {
      observer_->ConnectingEnded();
    }
  }
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;

 private:
  Observer* observer_;
};

}  // namespace detail
}  // namespace kestrova::pg
