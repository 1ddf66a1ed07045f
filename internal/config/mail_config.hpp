// The mail settings: where messages go (an SMTP relay or a folder), who they
// come from, and the front end's base URL that links in them start with.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/error.hpp"
#include "internal/platform/mail/address.hpp"
#include "internal/platform/mail/transport.hpp"

namespace kestrova::config {

enum class MailTransportKind {
  Off,   // neither SMTP_URL nor MAIL_DIR: nothing is sent
  Smtp,  // SMTP_URL
  Dir,   // MAIL_DIR
};

struct MailConfig {
  MailTransportKind Transport = MailTransportKind::Off;
  std::string SMTPURL;  // smtp://host[:port] or smtps://host[:port]
  std::string SMTPHost;
  std::string SMTPUsername;
  std::string SMTPPassword;  // never logged or shown
  bool SMTPRequireTLS = true;
  std::string SMTPCAFile;
  std::string MailDir;
  mail::Mailbox MailFrom;
  std::string PublicURL;  // without a trailing "/"

  bool On() const { return Transport != MailTransportKind::Off; }
};

// Reads the settings from the environment (after .env was loaded). A
// malformed value fails with one line that names the setting, its value
// (never a password's) and what is allowed.
Result<MailConfig> LoadMailConfig();

// The transport the settings name; null when mail is off.
std::unique_ptr<mail::Transport> NewMailTransport(const MailConfig& cfg);

// Where mail goes, for the start-up line: "SMTP relay smtp://host:587
// (TLS required)", "the folder .local/mail" or "nowhere (mail is off)".
std::string DescribeMailTransport(const MailConfig& cfg);

}  // namespace kestrova::config
