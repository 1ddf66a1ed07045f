#include "internal/service/account_mail_options.hpp"

#include <cstdint>

namespace kestrova::service {

std::string DescribeLifetime(std::chrono::seconds lifetime) {
  const std::int64_t seconds = lifetime.count();
  auto count = [](std::int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (seconds >= 3600 && seconds % 3600 == 0) {
    return count(seconds / 3600, "hour");
  }
  if (seconds >= 60 && seconds % 60 == 0) {
    return count(seconds / 60, "minute");
  }
  return count(seconds, "second");
}

}  // namespace kestrova::service
