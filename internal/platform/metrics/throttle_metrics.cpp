#include "internal/platform/metrics/throttle_metrics.hpp"

#include <algorithm>

namespace kestrova::metrics {

namespace {

// In the order of throttle::Reason.
constexpr std::array<std::string_view, 2> kReasonLabels{"client_rate", "login_failures"};

}  // namespace

ThrottleMetrics::ThrottleMetrics() : refusals_(kRoutes.size() * kReasons) {}

void ThrottleMetrics::Refused(std::string_view route, throttle::Reason reason) noexcept {
  const auto it = std::find(kRoutes.begin(), kRoutes.end(), route);
  if (it != kRoutes.end()) {
    refusals_.Add(static_cast<std::size_t>(it - kRoutes.begin()) * kReasons +
                  static_cast<std::size_t>(reason));
  }
}

void ThrottleMetrics::Write(Exposition& out) const {
  constexpr std::string_view kName = "kestrova_throttle_refusals_total";
  out.Family(kName, "counter",
             "Requests answered 429 by the throttle, by route and reason (client_rate: the "
             "client address is over its rate; login_failures: the e-mail is delayed after "
             "failed log-ins).");
  for (std::size_t route = 0; route < kRoutes.size(); ++route) {
    for (std::size_t reason = 0; reason < kReasons; ++reason) {
      out.Sample(kName, {{"route", kRoutes[route]}, {"reason", kReasonLabels[reason]}},
                 refusals_.Sum(route * kReasons + reason));
    }
  }
}

}  // namespace kestrova::metrics
