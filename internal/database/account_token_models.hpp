// The records of the account-token statements (queries/account_tokens.sql):
// the tokens that verify an address and reset a password, and the mail that
// carries them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/platform/record.hpp"

namespace kestrova::database {

struct IssueVerificationMailParams {
  std::int64_t UserID = 0;
  std::string Token;
  double TTLSeconds = 0;
  double CooldownSeconds = 0;
  std::string Subject;
  std::string Body;

  static constexpr auto Fields() {
    using R = IssueVerificationMailParams;
    return std::tuple{KESTROVA_FIELD(R, UserID, "user_id"),
                      KESTROVA_FIELD(R, Token, "token"),
                      KESTROVA_FIELD(R, TTLSeconds, "ttl_seconds"),
                      KESTROVA_FIELD(R, CooldownSeconds, "cooldown_seconds"),
                      KESTROVA_FIELD(R, Subject, "subject"),
                      KESTROVA_FIELD(R, Body, "body")};
  }
};

// queued: 1 when the mail was written; retry_after: the whole seconds the
// cooldown still ran when it was not.
struct IssueVerificationMailRow {
  std::int64_t Queued = 0;
  std::int64_t RetryAfter = 0;

  static constexpr auto Fields() {
    using R = IssueVerificationMailRow;
    return std::tuple{KESTROVA_FIELD(R, Queued, "queued"),
                      KESTROVA_FIELD(R, RetryAfter, "retry_after")};
  }
};

struct RequestPasswordResetParams {
  std::string Email;
  std::string Token;
  double TTLSeconds = 0;
  double CooldownSeconds = 0;
  std::string Subject;
  std::string Body;

  static constexpr auto Fields() {
    using R = RequestPasswordResetParams;
    return std::tuple{KESTROVA_FIELD(R, Email, "email"),
                      KESTROVA_FIELD(R, Token, "token"),
                      KESTROVA_FIELD(R, TTLSeconds, "ttl_seconds"),
                      KESTROVA_FIELD(R, CooldownSeconds, "cooldown_seconds"),
                      KESTROVA_FIELD(R, Subject, "subject"),
                      KESTROVA_FIELD(R, Body, "body")};
  }
};

struct IssuePasswordResetTokenParams {
  std::string Email;
  std::string Token;
  double TTLSeconds = 0;

  static constexpr auto Fields() {
    using R = IssuePasswordResetTokenParams;
    return std::tuple{KESTROVA_FIELD(R, Email, "email"), KESTROVA_FIELD(R, Token, "token"),
                      KESTROVA_FIELD(R, TTLSeconds, "ttl_seconds")};
  }
};

struct ResetPasswordParams {
  std::string Token;
  std::string PasswordHash;
  std::string NoticeSubject;
  std::string NoticeBody;
  bool WriteNotice = false;

  static constexpr auto Fields() {
    using R = ResetPasswordParams;
    return std::tuple{KESTROVA_FIELD(R, Token, "token"),
                      KESTROVA_FIELD(R, PasswordHash, "password_hash"),
                      KESTROVA_FIELD(R, NoticeSubject, "notice_subject"),
                      KESTROVA_FIELD(R, NoticeBody, "notice_body"),
                      KESTROVA_FIELD(R, WriteNotice, "write_notice")};
  }
};

}  // namespace kestrova::database
