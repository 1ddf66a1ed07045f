// Verified addresses and password reset in the real binary: the mail each
// flow writes to the outbox (read back from the table, where the sender
// finds it), the single-use tokens those mails carry, the cooldown, the
// operator's reset link, and what changes with mail off or with verified
// addresses required.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/command.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

constexpr std::string_view kPublicURL = "https://help.example.test";
constexpr std::string_view kForgot = "/api/v1/auth/forgot-password";
constexpr std::string_view kReset = "/api/v1/auth/reset-password";
constexpr std::string_view kVerify = "/api/v1/auth/verify-email";
constexpr std::string_view kResend = "/api/v1/auth/verify-email/resend";
constexpr std::string_view kForgotAnswer =
    "{\"message\":\"if an account exists for this address, a reset link has been sent\"}\n";

std::string errorBody(std::string_view message) {
  return "{\"error\":" + JsonString(message) + "}\n";
}

std::string sqlText(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    out += ch;
    if (ch == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

// Every mail-on server of these tests sends the mail of the whole test
// database, so a row may be delivered by another test's server: they all
// write into this one folder beside the binary, where each message's file is
// named after its row ("…-ID.eml").
// The folder is the test cluster's own (its system identifier, new with
// every cluster), since row ids start again in a new one; the folders of
// clusters gone are removed.
const std::string& sharedMailDir() {
  static const std::string dir = [] {
    const auto parent = std::filesystem::path(KESTROVA_API_BINARY).parent_path();
    const std::string name =
        "account-mail-e2e-" + Sql("SELECT system_identifier FROM pg_control_system()");
    std::filesystem::create_directories(parent / name);
    for (const auto& entry : std::filesystem::directory_iterator(parent)) {
      const std::string other = entry.path().filename().string();
      if (other.starts_with("account-mail-e2e") && other != name) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
    return (parent / name).string();
  }();
  return dir;
}

// The text of the delivered mail of an outbox row, once a sender wrote it
// (within 10 s): what follows the header block, quoted-printable decoded.
std::string deliveredBody(const std::string& id) {
  const std::string suffix = "-" + id + ".eml";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(sharedMailDir())) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(suffix) || name.starts_with(".")) {
        continue;
      }
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string message((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
      const std::size_t end = message.find("\r\n\r\n");
      if (end == std::string::npos) {
        return {};
      }
      std::string body = message.substr(end + 4);
      if (message.substr(0, end).find("quoted-printable") != std::string::npos) {
        std::string decoded;
        for (std::size_t i = 0; i < body.size(); ++i) {
          if (body[i] == '=' && i + 2 < body.size() && body[i + 1] == '\r' && body[i + 2] == '\n') {
            i += 2;
          } else if (body[i] == '=' && i + 2 < body.size()) {
            decoded += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            decoded += body[i];
          }
        }
        body = std::move(decoded);
      }
      std::string text;
      for (char c : body) {
        if (c != '\r') {
          text += c;
        }
      }
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no mail delivered for outbox row " << id;
  return {};
}

// The outbox rows of one kind for a recipient, oldest first, with the text
// each was written with: the row's own, or the delivered mail's once the
// sender cleared a secret one.
struct OutboxRow {
  std::string subject;
  std::string body;
  bool secret = false;
};
std::vector<OutboxRow> outbox(std::string_view recipient, std::string_view kind) {
  std::vector<OutboxRow> rows;
  const std::string where =
      " FROM outbox WHERE recipient = " + sqlText(recipient) + " AND kind = " + sqlText(kind);
  const int count = std::stoi(Sql("SELECT count(*)" + where));
  for (int i = 0; i < count; ++i) {
    const std::string row = " ORDER BY id OFFSET " + std::to_string(i) + " LIMIT 1";
    const std::string id = Sql("SELECT id" + where + row);
    const bool secret = Sql("SELECT body_is_secret" + where + row) == "t";
    std::string body = Sql("SELECT coalesce(body, '')" + where + row);
    if (body.empty() && secret) {
      body = deliveredBody(id);
    }
    rows.push_back({Sql("SELECT subject" + where + row), std::move(body), secret});
  }
  return rows;
}

// The token of the one link of path in a mail body; the link must stand on
// a line of its own.
std::string tokenIn(const std::string& body, std::string_view path) {
  const std::regex line("(^|\n)" + std::string(kPublicURL) + std::string(path) +
                        "\\?token=([A-Za-z0-9_-]{43})\n");
  std::smatch match;
  if (!std::regex_search(body, match, line)) {
    ADD_FAILURE() << "no " << path << " link on a line of its own in:\n" << body;
    return "";
  }
  return match[2];
}

std::string tokenBody(std::string_view token) {
  return "{\"token\":" + JsonString(token) + "}";
}
std::string resetBody(std::string_view token, std::string_view password) {
  return "{\"token\":" + JsonString(token) + ",\"password\":" + JsonString(password) + "}";
}
std::string emailBody(std::string_view email) {
  return "{\"email\":" + JsonString(email) + "}";
}

// Lets the account be sent its next mail of the purpose at once.
void endCooldown(std::int64_t userID, std::string_view purpose) {
  const std::string id = std::to_string(userID);
  if (purpose == "password_reset") {
    Sql("UPDATE password_reset_requests SET mailed_at = mailed_at - interval '1 day' "
        "WHERE email_key = (SELECT sha256(convert_to(email, 'UTF8')) FROM users WHERE id = " +
        id + ")");
    return;
  }
  Sql("UPDATE account_tokens SET created_at = created_at - interval '1 day' WHERE user_id = " + id +
      " AND purpose = " + sqlText(purpose));
}

class AccountMail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mailDir = sharedMailDir();
    server = std::make_unique<ApiServer>(
        KESTROVA_API_BINARY, "",
        std::vector<std::string>{"MAIL_DIR=" + mailDir,
                                 "PUBLIC_URL=" + std::string(kPublicURL) + "/"});
  }
  static void TearDownTestSuite() { server.reset(); }
  static inline std::unique_ptr<ApiServer> server;
  static inline std::string mailDir;

  static std::string verificationToken(const TestUser& user) {
    auto rows = outbox(user.email, "verify_email");
    return rows.empty() ? "" : tokenIn(rows.back().body, "/verify-email");
  }
  static std::string resetToken(const TestUser& user) {
    auto rows = outbox(user.email, "password_reset");
    return rows.empty() ? "" : tokenIn(rows.back().body, "/reset-password");
  }
  static std::string forgotAndRead(const TestUser& user) {
    const ApiResponse asked = server->Call("POST", kForgot, emailBody(user.email));
    EXPECT_EQ(asked.status, 202) << asked.body;
    return resetToken(user);
  }
  static std::string verifiedFlag(const TestUser& user) {
    return Sql("SELECT email_verified FROM users WHERE id = " + std::to_string(user.id));
  }
};

TEST_F(AccountMail, RegistrationWritesOneVerificationMailWhoseLinkVerifiesOnce) {
  const TestUser user = RegisterUser(*server);
  const auto rows = outbox(user.email, "verify_email");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subject, "Confirm your e-mail address");
  EXPECT_NE(rows[0].body.find("within 48 hours"), std::string::npos) << rows[0].body;
  EXPECT_TRUE(rows[0].secret) << "the body holds a token and must be cleared once sent";
  const std::string token = tokenIn(rows[0].body, "/verify-email");
  ASSERT_FALSE(token.empty());
  // Only the token's hash is stored.
  EXPECT_EQ(Sql("SELECT count(*) FROM account_tokens WHERE user_id = " + std::to_string(user.id) +
                " AND token_hash = sha256(convert_to(" + sqlText(token) + ", 'UTF8'))"),
            "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM account_tokens WHERE position(convert_to(" + sqlText(token) +
                ", 'UTF8') IN token_hash) > 0"),
            "0");
  EXPECT_EQ(verifiedFlag(user), "f");

  const ApiResponse verified = server->Call("POST", kVerify, tokenBody(token));
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, "{\"message\":\"email verified\"}\n");
  EXPECT_EQ(verifiedFlag(user), "t");
  const ApiResponse login =
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password));
  EXPECT_TRUE(login.Json().at("user").at("email_verified").as_bool());

  const ApiResponse again = server->Call("POST", kVerify, tokenBody(token));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, errorBody("invalid or expired token"));
}

TEST_F(AccountMail, TokensThatCannotBeUsedAreRefused) {
  const TestUser user = RegisterUser(*server);
  const std::string token = verificationToken(user);
  ASSERT_FALSE(token.empty());
  const std::string resetOfOther = forgotAndRead(RegisterUser(*server));
  struct Case {
    std::string label;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown", tokenBody(std::string(43, 'A')), "invalid or expired token"},
      {"too short", tokenBody(token.substr(1)), "invalid or expired token"},
      {"not base64url", tokenBody(token.substr(1) + "="), "invalid or expired token"},
      {"a reset token", tokenBody(resetOfOther), "invalid or expired token"},
      {"empty", tokenBody(""), "token is required"},
      {"no token", "{}", "token is required"},
      {"wrong type", "{\"token\":5}", "invalid request body"},
  };
  for (const Case& c : cases) {
    const ApiResponse response = server->Call("POST", kVerify, c.body);
    EXPECT_EQ(response.status, 400) << c.label;
    EXPECT_EQ(response.body, errorBody(c.error)) << c.label;
  }
  // An expired token is refused, and stays unused.
  Sql("UPDATE account_tokens SET expires_at = now() - interval '1 second' WHERE user_id = " +
      std::to_string(user.id));
  EXPECT_EQ(server->Call("POST", kVerify, tokenBody(token)).status, 400);
  EXPECT_EQ(verifiedFlag(user), "f");
}

TEST_F(AccountMail, ResendIsHeldToTheCooldownAndVoidsTheOlderToken) {
  const TestUser user = RegisterUser(*server);
  const std::string first = verificationToken(user);

  // The registration's mail counts: a second one must wait.
  const ApiResponse early = server->CallAs(user.accessToken, "POST", kResend);
  EXPECT_EQ(early.status, 429);
  const int retryAfter =
      std::stoi(early.Header("Retry-After").empty() ? "0" : early.Header("Retry-After"));
  EXPECT_GT(retryAfter, 50);
  EXPECT_LE(retryAfter, 60);
  EXPECT_EQ(early.body, errorBody("too many requests"));
  EXPECT_EQ(outbox(user.email, "verify_email").size(), 1u);

  endCooldown(user.id, "verify_email");
  const ApiResponse sent = server->CallAs(user.accessToken, "POST", kResend);
  EXPECT_EQ(sent.status, 202);
  EXPECT_EQ(sent.body, "{\"message\":\"verification email sent\"}\n");
  ASSERT_EQ(outbox(user.email, "verify_email").size(), 2u);
  const std::string second = verificationToken(user);
  ASSERT_NE(second, first);

  EXPECT_EQ(server->Call("POST", kVerify, tokenBody(first)).status, 400) << "voided";
  EXPECT_EQ(server->Call("POST", kVerify, tokenBody(second)).status, 200);

  endCooldown(user.id, "verify_email");
  const ApiResponse done = server->CallAs(user.accessToken, "POST", kResend);
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.body, errorBody("email already verified"));
  EXPECT_EQ(server->Call("POST", kResend).status, 401) << "the caller's own account only";
}

TEST_F(AccountMail, ResendSendsNothingToBlockedOrDeletedAccounts) {
  const TestUser blocked = RegisterUser(*server);
  const TestUser deleted = RegisterUser(*server);
  Sql("UPDATE users SET is_blocked = TRUE WHERE id = " + std::to_string(blocked.id));
  Sql("UPDATE users SET deleted_at = now() WHERE id = " + std::to_string(deleted.id));
  endCooldown(blocked.id, "verify_email");
  endCooldown(deleted.id, "verify_email");
  const ApiResponse toBlocked = server->CallAs(blocked.accessToken, "POST", kResend);
  EXPECT_EQ(toBlocked.status, 403);
  EXPECT_EQ(toBlocked.body, errorBody("user account is blocked"));
  const ApiResponse toDeleted = server->CallAs(deleted.accessToken, "POST", kResend);
  EXPECT_EQ(toDeleted.status, 404);
  EXPECT_EQ(toDeleted.body, errorBody("user not found"));
  EXPECT_EQ(outbox(blocked.email, "verify_email").size(), 1u);
  EXPECT_EQ(outbox(deleted.email, "verify_email").size(), 1u);
}

TEST_F(AccountMail, ForgotPasswordAnswersAlikeAndWritesMailOnlyForLiveAccounts) {
  const TestUser live = RegisterUser(*server);
  const TestUser blocked = RegisterUser(*server);
  Sql("UPDATE users SET is_blocked = TRUE WHERE id = " + std::to_string(blocked.id));
  const TestUser deleted = RegisterUser(*server);
  Sql("UPDATE users SET deleted_at = now() WHERE id = " + std::to_string(deleted.id));
  const std::string unknown = "nobody-" + UniqueSuffix() + "@example.test";

  for (const std::string& email : {live.email, blocked.email, deleted.email, unknown}) {
    const ApiResponse response = server->Call("POST", kForgot, emailBody(email));
    EXPECT_EQ(response.status, 202) << email;
    EXPECT_EQ(response.body, kForgotAnswer) << email;
  }
  const auto rows = outbox(live.email, "password_reset");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subject, "Reset your Kestrova password");
  EXPECT_NE(rows[0].body.find("within 30 minutes"), std::string::npos) << rows[0].body;
  EXPECT_TRUE(rows[0].secret);
  EXPECT_FALSE(tokenIn(rows[0].body, "/reset-password").empty());
  EXPECT_TRUE(outbox(blocked.email, "password_reset").empty());
  EXPECT_TRUE(outbox(deleted.email, "password_reset").empty());
  EXPECT_TRUE(outbox(unknown, "password_reset").empty());

  // Within the cooldown: the same answer, no second mail.
  const ApiResponse again = server->Call("POST", kForgot, emailBody(live.email));
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, kForgotAnswer);
  EXPECT_EQ(outbox(live.email, "password_reset").size(), 1u);

  const ApiResponse empty = server->Call("POST", kForgot, "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, errorBody("email is required"));
}

TEST_F(AccountMail, ConcurrentResetRequestsWriteOneMail) {
  const TestUser user = RegisterUser(*server);
  std::atomic<int> accepted{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      if (server->Call("POST", kForgot, emailBody(user.email)).status == 202) {
        accepted.fetch_add(1);
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(accepted.load(), 8);
  EXPECT_EQ(outbox(user.email, "password_reset").size(), 1u);
}

TEST_F(AccountMail, ResetReplacesThePasswordAndEndsEverySession) {
  const TestUser user = RegisterUser(*server);
  // A delay from failed log-ins, as the throttle records it.
  Sql("INSERT INTO login_failures (email_key, failures, last_failed_at, delayed_until, forget_at) "
      "VALUES (sha256(convert_to(" +
      sqlText(user.email) +
      ", 'UTF8')), 9, now(), now() + interval '10 minutes', now() + "
      "interval '25 minutes')");
  const std::string token = forgotAndRead(user);
  ASSERT_FALSE(token.empty());

  // A password the registration refuses leaves the token usable.
  const ApiResponse weak = server->Call("POST", kReset, resetBody(token, "short"));
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.body, errorBody("password must be at least 8 characters"));
  EXPECT_EQ(server->Call("POST", kReset, resetBody(token, std::string(73, 'x'))).status, 400);

  const ApiResponse reset = server->Call("POST", kReset, resetBody(token, "a-new-long-password"));
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "{\"message\":\"password has been reset\"}\n");

  EXPECT_EQ(
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password)).status,
      401);
  const ApiResponse login =
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, "a-new-long-password"));
  EXPECT_EQ(login.status, 200);
  EXPECT_TRUE(login.Json().at("user").at("email_verified").as_bool())
      << "the link proved the mailbox";
  const ApiResponse refresh = server->Call(
      "POST", "/api/v1/auth/refresh", "{\"refresh_token\":" + JsonString(user.refreshToken) + "}");
  EXPECT_EQ(refresh.status, 401) << "every refresh token from before is revoked";
  EXPECT_EQ(Sql("SELECT count(*) FROM login_failures WHERE email_key = sha256(convert_to(" +
                sqlText(user.email) + ", 'UTF8'))"),
            "0");
  const auto notices = outbox(user.email, "password_changed");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject, "Your Kestrova password was changed");
  EXPECT_FALSE(notices[0].secret);

  const ApiResponse reused = server->Call("POST", kReset, resetBody(token, "another-password"));
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body, errorBody("invalid or expired token"));
}

TEST_F(AccountMail, ResetTokenIsUsedOnceUnderConcurrentRequests) {
  const TestUser user = RegisterUser(*server);
  const std::string token = forgotAndRead(user);
  ASSERT_FALSE(token.empty());
  std::atomic<int> done{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] {
      const ApiResponse response =
          server->Call("POST", kReset, resetBody(token, "parallel-password-" + std::to_string(i)));
      (response.status == 200 ? done : refused).fetch_add(1);
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(outbox(user.email, "password_changed").size(), 1u);
}

TEST_F(AccountMail, ANewResetTokenVoidsTheOlderAndAnExpiredOneIsRefused) {
  const TestUser user = RegisterUser(*server);
  const std::string first = forgotAndRead(user);
  endCooldown(user.id, "password_reset");
  const std::string second = forgotAndRead(user);
  ASSERT_NE(first, second);
  EXPECT_EQ(server->Call("POST", kReset, resetBody(first, "a-new-long-password")).status, 400);
  Sql("UPDATE account_tokens SET expires_at = now() - interval '1 second' WHERE user_id = " +
      std::to_string(user.id) + " AND purpose = 'password_reset'");
  EXPECT_EQ(server->Call("POST", kReset, resetBody(second, "a-new-long-password")).status, 400);
  EXPECT_EQ(
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password)).status,
      200)
      << "the password is unchanged";
}

TEST_F(AccountMail, OperatorResetLinkSetsANewPasswordAndUnknownAddressesFail) {
  const TestUser user = RegisterUser(*server);
  const std::string dir = MakeTempDir();
  auto run = [&](const std::string& email) {
    return RunCommand(KESTROVA_API_BINARY, {"users", "reset-link", email},
                      ServiceEnvironment({"DATABASE_URL=" + ServiceDatabaseURL(),
                                          "PUBLIC_URL=" + std::string(kPublicURL)}),
                      dir);
  };
  const CommandResult issued = run(user.email);
  EXPECT_EQ(issued.status, 0) << issued.err;
  const std::string token = tokenIn(issued.out, "/reset-password");
  EXPECT_TRUE(outbox(user.email, "password_reset").empty()) << "the link is written to no mail";
  EXPECT_EQ(server->Call("POST", kReset, resetBody(token, "told-by-phone")).status, 200);
  EXPECT_EQ(
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, "told-by-phone")).status,
      200);

  const CommandResult unknown = run("nobody-" + UniqueSuffix() + "@example.test");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.out.empty());
  EXPECT_NE(unknown.err.find("no account has the e-mail"), std::string::npos) << unknown.err;
  std::filesystem::remove_all(dir);
}

// The public mail routes share the client address's bucket with log-in and
// registration when throttling is on.
TEST(AccountMailThrottled, TheAddressBucketHoldsThePublicMailRoutes) {
  const std::string mailDir = sharedMailDir();
  {
    ApiServer server(KESTROVA_API_BINARY, "",
                     {"MAIL_DIR=" + mailDir, "RATE_LIMIT_ENABLED=true",
                      "RATE_LIMIT_REQUESTS_PER_MINUTE=1", "RATE_LIMIT_BURST=1"});
    const std::vector<std::pair<std::string_view, std::string>> routes = {
        {kForgot, emailBody("nobody@example.test")},
        {kVerify, tokenBody(std::string(43, 'A'))},
        {kReset, resetBody(std::string(43, 'A'), "a-long-password")},
    };
    // Each route from an address of its own: the first passes, the second waits.
    int source = 10;
    for (const auto& [target, body] : routes) {
      const std::string address = "127.0.0." + std::to_string(source++);
      EXPECT_NE(server.CallFrom(address, "POST", target, body).status, 429) << target;
      const ApiResponse refused = server.CallFrom(address, "POST", target, body);
      EXPECT_EQ(refused.status, 429) << target;
      EXPECT_EQ(refused.body, errorBody("too many requests")) << target;
      EXPECT_FALSE(refused.Header("Retry-After").empty()) << target;
    }
  }
}

// Without a transport nothing is written, and the routes that would send
// mail say why; a reset link from an operator still works.
TEST(AccountMailOff, RoutesThatSendMailAnswer503) {
  ApiServer server(KESTROVA_API_BINARY);
  const TestUser user = RegisterUser(server);
  EXPECT_TRUE(outbox(user.email, "verify_email").empty());
  for (const auto& [target, token] : std::vector<std::pair<std::string_view, std::string>>{
           {kForgot, ""}, {kResend, user.accessToken}}) {
    const ApiResponse response = server.CallAs(token, "POST", target, emailBody(user.email));
    EXPECT_EQ(response.status, 503) << target;
    EXPECT_EQ(response.body, errorBody("mail is not configured")) << target;
  }
  EXPECT_TRUE(outbox(user.email, "password_reset").empty());

  const std::string dir = MakeTempDir();
  const CommandResult issued =
      RunCommand(KESTROVA_API_BINARY, {"users", "reset-link", user.email},
                 ServiceEnvironment({"DATABASE_URL=" + ServiceDatabaseURL()}), dir);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(issued.status, 0) << issued.err;
  const std::string prefix = "http://127.0.0.1:8080/reset-password?token=";
  ASSERT_EQ(issued.out.rfind(prefix, 0), 0u) << issued.out;
  const std::string token = issued.out.substr(prefix.size(), 43);
  EXPECT_EQ(server.Call("POST", kReset, resetBody(token, "a-new-long-password")).status, 200);
  EXPECT_TRUE(outbox(user.email, "password_changed").empty());
}

// With verified addresses required, asking for help and offering it wait
// for the verification; everything else is as before.
class VerifiedAddressesRequired : public RequestsE2E {
 protected:
  static void SetUpTestSuite() {
    mailDir_ = sharedMailDir();
    strict_ = std::make_unique<ApiServer>(
        KESTROVA_API_BINARY, "",
        std::vector<std::string>{"MAIL_DIR=" + mailDir_, "REQUIRE_VERIFIED_EMAIL=true",
                                 "PUBLIC_URL=" + std::string(kPublicURL)});
    RequestsE2E::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    strict_.reset();
    RequestsE2E::TearDownTestSuite();
  }
  static inline std::unique_ptr<ApiServer> strict_;
  static inline std::string mailDir_;
};

TEST_F(VerifiedAddressesRequired, UnverifiedCallersMayNeitherAskNorOffer) {
  const TestUser requester = RegisterUser(*strict_);
  const TestUser volunteer = RegisterUser(*strict_);
  const std::string body = RequestBody(OceanPoint());
  const ApiResponse refused =
      strict_->CallAs(requester.accessToken, "POST", "/api/v1/requests", body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, errorBody("email not verified"));

  auto verify = [](const TestUser& user) {
    const auto rows = outbox(user.email, "verify_email");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(
        strict_->Call("POST", kVerify, tokenBody(tokenIn(rows[0].body, "/verify-email"))).status,
        200);
  };
  verify(requester);
  const ApiResponse created =
      strict_->CallAs(requester.accessToken, "POST", "/api/v1/requests", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string responses =
      "/api/v1/requests/" + std::to_string(created.Json().at("id").as_int64()) + "/responses";
  const std::string offer = "{\"message\":\"I can help\"}";
  const ApiResponse notYet = strict_->CallAs(volunteer.accessToken, "POST", responses, offer);
  EXPECT_EQ(notYet.status, 403);
  EXPECT_EQ(notYet.body, errorBody("email not verified"));
  EXPECT_EQ(strict_->CallAs(volunteer.accessToken, "GET", responses).status, 200)
      << "reading is not held back";
  verify(volunteer);
  EXPECT_EQ(strict_->CallAs(volunteer.accessToken, "POST", responses, offer).status, 201);

  // Off (the default), an unverified account asks for help as before.
  const TestUser unverified = NewUser();
  EXPECT_EQ(Post(unverified, "/api/v1/requests", body).status, 201);
}

}  // namespace
}  // namespace kestrova::testing
