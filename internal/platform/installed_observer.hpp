// The one observer a part of the process reports to (its metrics), which
// the composition root installs at start-up, before anything reports; none
// until then, and every report then returns at once.
#pragma once

#include <atomic>

namespace kestrova {

template <class Observer>
class InstalledObserver {
 public:
  // observer must outlive everything that reports to it.
  static void Install(Observer* observer) noexcept {
    slot_.store(observer, std::memory_order_relaxed);
  }
  static Observer* Get() noexcept { return slot_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<Observer*> slot_{nullptr};
};

}  // namespace kestrova
