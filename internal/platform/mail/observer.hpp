// What the outbox sender reports: each message the transport took, each
// attempt that failed and why, and the outbox as it last looked. The
// service's metrics implement it and are installed as
// InstalledObserver<mail::Observer> when they count; with none installed,
// nothing is reported.
#pragma once

#include <cstdint>

#include "internal/platform/mail/transport.hpp"

namespace kestrova::mail {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Sent() noexcept = 0;
  virtual void Failed(FailureReason reason) noexcept = 0;
  // The messages waiting, and the age of the oldest of them.
  virtual void Outbox(std::int64_t depth, double oldestAgeSeconds) noexcept = 0;
};

}  // namespace kestrova::mail
