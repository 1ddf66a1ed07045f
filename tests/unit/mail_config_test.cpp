// The mail settings: what turns mail on, the defaults, and the one-line
// refusals of malformed values (never repeating a password).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/config/mail_config.hpp"

namespace kestrova::config {
namespace {

constexpr const char* kVariables[] = {"SMTP_URL",         "SMTP_USERNAME", "SMTP_PASSWORD",
                                      "SMTP_REQUIRE_TLS", "SMTP_CA_FILE",  "MAIL_DIR",
                                      "MAIL_FROM",        "PUBLIC_URL"};

class MailConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) {
      ::unsetenv(name);
    }
  }
  static Result<MailConfig> load(const std::vector<std::pair<const char*, std::string>>& env) {
    clear();
    for (const auto& [name, value] : env) {
      ::setenv(name, value.c_str(), 1);
    }
    return LoadMailConfig();
  }
};

TEST_F(MailConfigTest, MailIsOffWithTheDefaultsWhenNothingIsSet) {
  auto cfg = load({});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_FALSE(cfg->On());
  EXPECT_EQ(cfg->MailFrom.name, "Kestrova");
  EXPECT_EQ(cfg->MailFrom.address, "no-reply@localhost");
  EXPECT_EQ(cfg->PublicURL, "http://127.0.0.1:8080");
}

TEST_F(MailConfigTest, TlsIsRequiredUnlessTheRelayIsOnThisMachine) {
  const struct {
    std::string url;
    std::string requireTls;
    bool required;
  } cases[] = {
      {"smtp://mail.example.org:587", "", true},
      {"smtps://mail.example.org", "", true},
      {"smtp://127.0.0.1:2525", "", false},
      {"smtp://localhost", "", false},
      {"smtp://[::1]:25", "", false},
      {"smtp://127.0.0.1:2525", "true", true},
      {"smtp://mail.example.org:25", "false", false},
  };
  for (const auto& c : cases) {
    auto cfg = load({{"SMTP_URL", c.url}, {"SMTP_REQUIRE_TLS", c.requireTls}});
    ASSERT_TRUE(cfg) << c.url << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Transport, MailTransportKind::Smtp);
    EXPECT_TRUE(cfg->On());
    EXPECT_EQ(cfg->SMTPRequireTLS, c.required) << c.url;
  }
  auto dir = load({{"MAIL_DIR", "/tmp/mail"}, {"PUBLIC_URL", "https://help.example.org/app//"}});
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Transport, MailTransportKind::Dir);
  EXPECT_TRUE(dir->On());
  EXPECT_EQ(dir->PublicURL, "https://help.example.org/app");
}

TEST_F(MailConfigTest, MalformedValuesStopWithOneLine) {
  const struct {
    std::vector<std::pair<const char*, std::string>> env;
    std::string message;
  } cases[] = {
      {{{"SMTP_URL", "http://mail.example.org"}},
       "SMTP_URL must be smtp://host[:port] or smtps://host[:port], not "
       "\"http://mail.example.org\""},
      {{{"SMTP_URL", "smtp://mail.example.org:0"}},
       "SMTP_URL must be smtp://host[:port] or smtps://host[:port], not "
       "\"smtp://mail.example.org:0\""},
      {{{"SMTP_URL", "smtp://mail example.org"}},
       "SMTP_URL must be smtp://host[:port] or smtps://host[:port], not \"smtp://mail "
       "example.org\""},
      {{{"SMTP_URL", "smtp://ada:s3cret@mail.example.org"}},
       "SMTP_URL must not hold a user name or password (set SMTP_USERNAME and SMTP_PASSWORD "
       "instead)"},
      {{{"SMTP_URL", "smtp://127.0.0.1"}, {"SMTP_REQUIRE_TLS", "maybe"}},
       "SMTP_REQUIRE_TLS must be true or false, not \"maybe\""},
      {{{"SMTP_URL", "smtp://127.0.0.1"}, {"SMTP_PASSWORD", "s3cret"}},
       "SMTP_USERNAME and SMTP_PASSWORD must be set together, or neither"},
      {{{"SMTP_URL", "smtp://mail.example.org"},
        {"SMTP_REQUIRE_TLS", "false"},
        {"SMTP_USERNAME", "ada"},
        {"SMTP_PASSWORD", "s3cret"}},
       "SMTP_REQUIRE_TLS must be true when SMTP_USERNAME is set and the relay is not on this "
       "machine"},
      {{{"SMTP_URL", "smtp://127.0.0.1"}, {"SMTP_CA_FILE", "/no/such/ca.pem"}},
       "SMTP_CA_FILE must be a readable file of PEM certificates, not \"/no/such/ca.pem\""},
      {{{"SMTP_URL", "smtp://127.0.0.1"}, {"MAIL_DIR", "/tmp/mail"}},
       "SMTP_URL and MAIL_DIR must not both be set: mail goes to a relay or a folder"},
      {{{"MAIL_FROM", "Kestrova <no-reply>"}},
       "MAIL_FROM must be \"Name <local@domain>\" or \"local@domain\", not \"Kestrova "
       "<no-reply>\""},
      {{{"PUBLIC_URL", "ftp://example.org"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"ftp://example.org\""},
      {{{"PUBLIC_URL", "http://example.org/?next=x"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"http://example.org/?next=x\""},
      {{{"PUBLIC_URL", "help.example.org"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"help.example.org\""},
      {{{"PUBLIC_URL", "https://"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"https://\""},
      {{{"PUBLIC_URL", "https://help.example.org/#top"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"https://help.example.org/#top\""},
      {{{"PUBLIC_URL", "https://help.example.org/a b"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"https://help.example.org/a b\""},
      {{{"PUBLIC_URL", "https://help.example.org\r\nBcc: x@example.org"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"https://help.example.org\r\nBcc: x@example.org\""},
      {{{"PUBLIC_URL", "https://help_desk.example.org"}},
       "PUBLIC_URL must be an http:// or https:// URL without a query or fragment, not "
       "\"https://help_desk.example.org\""},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.env);
    ASSERT_FALSE(cfg) << c.message;
    EXPECT_EQ(cfg.error().message(), c.message);
    EXPECT_EQ(cfg.error().message().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::config
