// The requests the throttle refused, by route and by reason: a client over
// its request rate, or an e-mail address delayed after failed log-ins, as
// the throttle reports them.
#pragma once

#include <array>
#include <string_view>

#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/exposition.hpp"
#include "internal/platform/throttle/observer.hpp"

namespace kestrova::metrics {

class ThrottleMetrics final : public throttle::Observer {
 public:
  // The routes the throttle guards, as the router names them.
  static constexpr std::array<std::string_view, 3> kRoutes{
      "/api/v1/auth/register", "/api/v1/auth/login", "/api/v1/auth/refresh"};

  ThrottleMetrics();

  // Counts one refusal; a route not in kRoutes is not counted.
  void Refused(std::string_view route, throttle::Reason reason) noexcept override;

  void Write(Exposition& out) const;

 private:
  static constexpr std::size_t kReasons = 2;

  Cells refusals_;  // route * kReasons + reason
};

}  // namespace kestrova::metrics
