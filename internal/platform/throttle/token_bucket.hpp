// A token bucket: holds up to `burst` tokens, gains one every `interval`,
// and each admitted request takes one. A refused request takes nothing, so a
// client that keeps trying is still admitted at the configured rate.
//
// Kept as the time at which the bucket would be full again (the generic
// cell rate algorithm): one integer, exact however often it is asked.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kestrova::throttle {

struct BucketPolicy {
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};  // one token per interval
  std::int64_t burst = 10;

  // A burst beyond this is no limit at all; the bound keeps the arithmetic
  // in range.
  static constexpr std::int64_t kMaxBurst = 1'000'000;

  // perMinute tokens a minute, burst held; each taken within 1..its bound.
  static BucketPolicy PerMinute(std::int64_t perMinute, std::int64_t burst) {
    const std::int64_t minute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
    return {.interval = std::chrono::nanoseconds(
                std::max<std::int64_t>(1, minute / std::clamp<std::int64_t>(perMinute, 1, minute))),
            .burst = std::clamp<std::int64_t>(burst, 1, kMaxBurst)};
  }
};

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A bucket first seen at now is full.
  explicit TokenBucket(Clock::time_point now) : full_(now) {}

  // Takes one token at now. Returns zero when taken, else how long until one
  // is there (more than zero).
  std::chrono::nanoseconds Take(const BucketPolicy& policy, Clock::time_point now) noexcept {
    const Clock::time_point full = std::max(full_, now);
    // Each token held is one interval less before the bucket is full.
    const auto wait = (full - now) - policy.interval * (policy.burst - 1);
    if (wait > std::chrono::nanoseconds::zero()) {
      return wait;
    }
    full_ = full + policy.interval;
    return std::chrono::nanoseconds::zero();
  }

 private:
  Clock::time_point full_;
};

// A wait as the Retry-After header gives it: whole seconds, rounded up, at
// least one.
inline std::int64_t RetryAfterSeconds(std::chrono::nanoseconds wait) noexcept {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::max<std::int64_t>(1, seconds);
}

}  // namespace kestrova::throttle
