// What the account mails need to know: whether mail is on at all, where the
// links point, how long their tokens last and how often one account may be
// sent one.
#pragma once

#include <chrono>
#include <string>

namespace kestrova::service {

struct AccountMailOptions {
  // Off: nothing is written to the outbox, and the routes that send mail refuse.
  bool mailOn = false;
  // The front end's base URL, without a trailing slash.
  std::string publicURL = "http://127.0.0.1:8080";
  std::chrono::seconds verificationTTL = std::chrono::hours(48);
  std::chrono::seconds resetTTL = std::chrono::minutes(30);
  // The least time between two mails of one kind to one account.
  std::chrono::seconds cooldown = std::chrono::seconds(60);
};

// "48 hours", "30 minutes", "1 minute", "90 seconds": for the mails' text.
std::string DescribeLifetime(std::chrono::seconds lifetime);

inline double Seconds(std::chrono::seconds duration) {
  return static_cast<double>(duration.count());
}

}  // namespace kestrova::service
