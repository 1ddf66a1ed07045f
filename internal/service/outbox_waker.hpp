#pragma once

namespace kestrova::service {

// Told once a transaction that wrote outbox rows has committed, so this
// instance's sender claims them at once rather than at its next timer.
class OutboxWaker {
 public:
  virtual ~OutboxWaker() = default;
  virtual void Wake() noexcept = 0;
};

}  // namespace kestrova::service
