// What the sender does after an attempt: the back-off, giving up, and the
// Message-ID a resend carries.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/service/outbox_sender.hpp"

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;
using Kind = AttemptVerdict::Kind;

TEST(OutboxVerdict, BacksOffFromFiveSecondsToTenMinutes) {
  const struct {
    std::int32_t failedBefore;
    std::chrono::seconds delay;
  } cases[] = {{0, 5s}, {1, 10s}, {2, 20s}, {6, 320s}, {7, 600s}, {8, 600s}, {1000, 600s}};
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(c.failedBefore), c.delay) << c.failedBefore;
  }
}

TEST(OutboxVerdict, RetriesTemporaryFailuresForADayAndGivesUpPermanentOnesAtOnce) {
  const struct {
    mail::Outcome outcome;
    std::int32_t failedBefore;
    double ageSeconds;
    Kind kind;
    std::chrono::seconds delay;
  } cases[] = {
      {mail::Outcome::Accepted, 3, 100, Kind::Sent, 0s},
      {mail::Outcome::Permanent, 0, 0, Kind::GiveUp, 0s},
      {mail::Outcome::Temporary, 0, 0, Kind::RetryLater, 5s},
      {mail::Outcome::Temporary, 3, 75, Kind::RetryLater, 40s},
      {mail::Outcome::Temporary, 200, 86400 - 601, Kind::RetryLater, 600s},
      {mail::Outcome::Temporary, 200, 86400 - 599, Kind::GiveUp, 0s},
      {mail::Outcome::Temporary, 0, 90000, Kind::GiveUp, 0s},
  };
  for (const auto& c : cases) {
    const AttemptVerdict verdict = JudgeAttempt(c.outcome, c.failedBefore, c.ageSeconds);
    EXPECT_EQ(verdict.kind, c.kind) << c.failedBefore << " " << c.ageSeconds;
    if (c.kind == Kind::RetryLater) {
      EXPECT_EQ(verdict.delay, c.delay);
    }
  }
}

TEST(OutboxVerdict, TheMessageIdNamesTheRowAndItsTime) {
  EXPECT_EQ(OutboxMessageID(42, 1799268855000001, "example.org"),
            "outbox.42.1799268855000001@example.org");
  EXPECT_NE(OutboxMessageID(42, 1799268855000001, "example.org"),
            OutboxMessageID(42, 1799268855000002, "example.org"));
}

}  // namespace
}  // namespace kestrova::service
