// What the throttle reports: each request it refused, by route and reason.
// The service's metrics implement it and are installed as
// InstalledObserver<throttle::Observer> when they count; with none
// installed, a refusal is reported to nobody.
#pragma once

#include <string_view>

#include "internal/platform/installed_observer.hpp"

namespace kestrova::throttle {

// Why a request was refused: its client over its request rate, or its
// e-mail address delayed after failed log-ins.
enum class Reason { kClientRate, kLoginFailures };

class Observer {
 public:
  virtual ~Observer() = default;
  // route: the route that matched, as the router names it.
  virtual void Refused(std::string_view route, Reason reason) noexcept = 0;
};

// Reports one refusal to the process's observer, if any.
inline void NoteRefused(std::string_view route, Reason reason) noexcept {
  if (Observer* observer = InstalledObserver<Observer>::Get()) {
    observer->Refused(route, reason);
  }
}

}  // namespace kestrova::throttle
