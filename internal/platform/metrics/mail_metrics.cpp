#include "internal/platform/metrics/mail_metrics.hpp"

#include <algorithm>
#include <string>

namespace kestrova::metrics {

namespace {

std::size_t reasonCell(std::string_view reason) {
  for (std::size_t i = 0; i < std::size(kMailFailureReasons); ++i) {
    if (kMailFailureReasons[i] == reason) {
      return i;
    }
  }
  return std::size(kMailFailureReasons);
}

}  // namespace

MailMetrics::MailMetrics() : counters_(1 + kReasons) {}

void MailMetrics::Failed(mail::FailureReason reason) noexcept {
  if (const std::size_t cell = reasonCell(mail::ReasonLabel(reason)); cell < kReasons) {
    counters_.Add(1 + cell);
  }
}

void MailMetrics::Outbox(std::int64_t depth, double oldestAgeSeconds) noexcept {
  depth_.store(depth, kRelaxed);
  oldestAge_.store(oldestAgeSeconds, kRelaxed);
  looked_.store(true, kRelaxed);
}

void MailMetrics::Write(Exposition& out) const {
  out.Family("kestrova_mail_sent_total", "counter",
             "Messages the relay accepted (or the mail folder took) from this instance.");
  out.Sample("kestrova_mail_sent_total", {}, counters_.Sum(0));
  out.Family("kestrova_mail_failed_total", "counter",
             "Attempts to send a message that failed, by reason.");
  for (std::size_t i = 0; i < kReasons; ++i) {
    out.Sample("kestrova_mail_failed_total", {{"reason", kMailFailureReasons[i]}},
               counters_.Sum(1 + i));
  }
  if (!looked_.load(kRelaxed)) {
    return;  // mail is off, or the sender has not read the outbox yet
  }
  out.Family("kestrova_mail_outbox_depth", "gauge", "Messages in the outbox waiting to be sent.");
  out.Sample("kestrova_mail_outbox_depth", {},
             static_cast<std::uint64_t>(std::max<std::int64_t>(0, depth_.load(kRelaxed))));
  out.Family("kestrova_mail_outbox_oldest_age_seconds", "gauge",
             "Seconds since the oldest message still waiting to be sent was written.");
  out.Sample("kestrova_mail_outbox_oldest_age_seconds", {}, oldestAge_.load(kRelaxed));
}

}  // namespace kestrova::metrics
