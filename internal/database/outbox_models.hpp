// The records of the outbox statements (queries/outbox.sql).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/platform/record.hpp"

namespace kestrova::database {

// A message claimed for sending. body is empty once a secret one was sent.
struct OutboxMessage {
  std::int64_t ID = 0;
  std::string Kind;
  std::string Recipient;
  std::string Subject;
  std::string Body;
  std::int32_t Attempts = 0;  // failed attempts before this one
  std::int64_t CreatedMicros = 0;
  double AgeSeconds = 0;  // since it was written, by the database's clock

  static constexpr auto Fields() {
    using R = OutboxMessage;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Kind, "kind"),
                      KESTROVA_FIELD(R, Recipient, "recipient"),
                      KESTROVA_FIELD(R, Subject, "subject"),
                      KESTROVA_FIELD(R, Body, "body"),
                      KESTROVA_FIELD(R, Attempts, "attempts"),
                      KESTROVA_FIELD(R, CreatedMicros, "created_micros"),
                      KESTROVA_FIELD(R, AgeSeconds, "age_seconds")};
  }
};

// The messages waiting to be sent and how long the oldest of them has waited.
struct OutboxStats {
  std::int64_t Depth = 0;
  double OldestAgeSeconds = 0;

  static constexpr auto Fields() {
    using R = OutboxStats;
    return std::tuple{KESTROVA_FIELD(R, Depth, "depth"),
                      KESTROVA_FIELD(R, OldestAgeSeconds, "oldest_age_seconds")};
  }
};

struct InsertOutboxMessageParams {
  std::string Kind;
  std::string Recipient;
  std::string Subject;
  std::string Body;
  bool BodyIsSecret = false;

  static constexpr auto Fields() {
    using R = InsertOutboxMessageParams;
    return std::tuple{KESTROVA_FIELD(R, Kind, "kind"), KESTROVA_FIELD(R, Recipient, "recipient"),
                      KESTROVA_FIELD(R, Subject, "subject"), KESTROVA_FIELD(R, Body, "body"),
                      KESTROVA_FIELD(R, BodyIsSecret, "body_is_secret")};
  }
};

}  // namespace kestrova::database
