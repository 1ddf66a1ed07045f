// The requests the throttle refused, by route and by reason: a client over
// its request rate, or an e-mail address delayed after failed log-ins.
#pragma once

#include <array>
#include <string_view>

#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/exposition.hpp"

namespace kestrova::metrics {

enum class ThrottleReason { kClientRate, kLoginFailures };

class ThrottleMetrics {
 public:
  // The routes the throttle guards, as the router names them.
  static constexpr std::array<std::string_view, 3> kRoutes{
      "/api/v1/auth/register", "/api/v1/auth/login", "/api/v1/auth/refresh"};

  // The process's one instance, never destroyed.
  static ThrottleMetrics& Get();

  // Counts one refusal; a route not in kRoutes is not counted.
  void Refused(std::string_view route, ThrottleReason reason) noexcept;

  void Write(Exposition& out) const;

 private:
  static constexpr std::size_t kReasons = 2;
  ThrottleMetrics();

  Cells refusals_;  // route * kReasons + reason
};

}  // namespace kestrova::metrics
