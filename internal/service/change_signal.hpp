// Told once a write that may have recorded events has committed, so that the
// instance's own streams hear of it at once rather than at the next read.
#pragma once

namespace kestrova::service {

class ChangeSignal {
 public:
  virtual ~ChangeSignal() = default;
  // Any thread; cheap, and folded when called often.
  virtual void Changed() = 0;
};

}  // namespace kestrova::service
