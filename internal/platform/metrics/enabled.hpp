// Whether the service counts at all. Counting is off until the operations
// port is configured; until then every hook returns at once, without reading
// the clock.
#pragma once

#include <atomic>

namespace kestrova::metrics {

namespace detail {
inline std::atomic<bool> enabled{false};
}  // namespace detail

// Turns counting on; called once at start-up, before serving.
inline void Enable() noexcept {
  detail::enabled.store(true, std::memory_order_relaxed);
}
inline bool Enabled() noexcept {
  return detail::enabled.load(std::memory_order_relaxed);
}

}  // namespace kestrova::metrics
