#include "internal/config/mail_config.hpp"

#include "internal/platform/mail/dir_transport.hpp"
#include "internal/platform/mail/smtp_transport.hpp"

#include <unistd.h>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kestrova::config {

namespace {

constexpr std::string_view kDefaultFrom = "Kestrova <no-reply@localhost>";
constexpr std::string_view kDefaultPublicURL = "http://127.0.0.1:8080";

std::string setting(const char* key) {
  const char* value = std::getenv(key);
  return value == nullptr ? std::string() : std::string(value);
}

std::unexpected<Error> invalid(std::string_view key, std::string_view value,
                               std::string_view allowed) {
  return Fail(std::string(key) + " must be " + std::string(allowed) + ", not \"" +
              std::string(value) + "\"");
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// "host", "host:port" or "[v6]:port": the host, or empty when malformed.
std::string parseAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return {};
    }
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return {};
      }
      port = rest.substr(1);
      if (port.empty()) {
        return {};
      }
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
            (c >= 'A' && c <= 'F'))) {
        return {};
      }
    }
    if (host.size() <= 2) {
      return {};
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) {
        return {};
      }
    }
    if (host.empty()) {
      return {};
    }
    for (char c : host) {
      if (!isHostChar(c)) {
        return {};
      }
    }
  }
  if (!port.empty()) {
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      return {};
    }
  }
  return std::string(host);
}

bool isLoopback(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

Status loadSmtp(MailConfig& cfg) {
  const std::string url = setting("SMTP_URL");
  constexpr std::string_view kAllowed = "smtp://host[:port] or smtps://host[:port]";
  std::string_view rest = url;
  if (rest.starts_with("smtp://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("smtps://")) {
    rest.remove_prefix(8);
  } else {
    return invalid("SMTP_URL", url, kAllowed);
  }
  if (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  if (rest.find('@') != std::string_view::npos) {
    // The value is not repeated: it may hold a password.
    return Fail(
        "SMTP_URL must not hold a user name or password (set SMTP_USERNAME and "
        "SMTP_PASSWORD instead)");
  }
  cfg.SMTPHost = parseAuthority(rest);
  if (cfg.SMTPHost.empty()) {
    return invalid("SMTP_URL", url, kAllowed);
  }
  cfg.SMTPURL = url;
  cfg.Transport = MailTransportKind::Smtp;

  cfg.SMTPUsername = setting("SMTP_USERNAME");
  cfg.SMTPPassword = setting("SMTP_PASSWORD");
  if (cfg.SMTPUsername.empty() != cfg.SMTPPassword.empty()) {
    return Fail("SMTP_USERNAME and SMTP_PASSWORD must be set together, or neither");
  }
  const std::string requireTls = setting("SMTP_REQUIRE_TLS");
  if (requireTls.empty()) {
    cfg.SMTPRequireTLS = !isLoopback(cfg.SMTPHost);
  } else if (requireTls == "true" || requireTls == "1") {
    cfg.SMTPRequireTLS = true;
  } else if (requireTls == "false" || requireTls == "0") {
    cfg.SMTPRequireTLS = false;
  } else {
    return invalid("SMTP_REQUIRE_TLS", requireTls, "true or false");
  }
  if (!cfg.SMTPRequireTLS && !cfg.SMTPUsername.empty() && !isLoopback(cfg.SMTPHost)) {
    // AUTH in the clear would hand the password to anyone on the path.
    return Fail(
        "SMTP_REQUIRE_TLS must be true when SMTP_USERNAME is set and the relay is not on "
        "this machine");
  }
  cfg.SMTPCAFile = setting("SMTP_CA_FILE");
  if (!cfg.SMTPCAFile.empty() && ::access(cfg.SMTPCAFile.c_str(), R_OK) != 0) {
    return invalid("SMTP_CA_FILE", cfg.SMTPCAFile, "a readable file of PEM certificates");
  }
  return {};
}

// The links append their path and token to it: an http or https URL with a
// host, and a path of plain characters without a query or fragment.
Status loadPublicURL(MailConfig& cfg) {
  std::string given = setting("PUBLIC_URL");
  if (given.empty()) {
    given = kDefaultPublicURL;
  }
  std::string_view url = given;
  while (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  std::string_view rest = url;
  constexpr std::string_view kAllowed = "an http:// or https:// URL without a query or fragment";
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return invalid("PUBLIC_URL", given, kAllowed);
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (parseAuthority(authority).empty()) {
    return invalid("PUBLIC_URL", given, kAllowed);
  }
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
        c == '\\') {
      return invalid("PUBLIC_URL", given, kAllowed);
    }
  }
  cfg.PublicURL = url;
  return {};
}

}  // namespace

Result<MailConfig> LoadMailConfig() {
  MailConfig cfg;
  const bool smtp = !setting("SMTP_URL").empty();
  cfg.MailDir = setting("MAIL_DIR");
  if (smtp && !cfg.MailDir.empty()) {
    return Fail("SMTP_URL and MAIL_DIR must not both be set: mail goes to a relay or a folder");
  }
  if (smtp) {
    if (Status loaded = loadSmtp(cfg); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
  } else if (!cfg.MailDir.empty()) {
    cfg.Transport = MailTransportKind::Dir;
  }
  std::string from = setting("MAIL_FROM");
  if (from.empty()) {
    from = kDefaultFrom;
  }
  auto mailbox = mail::ParseMailbox(from);
  if (!mailbox) {
    return invalid("MAIL_FROM", from, "\"Name <local@domain>\" or \"local@domain\"");
  }
  cfg.MailFrom = std::move(*mailbox);
  if (Status loaded = loadPublicURL(cfg); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return cfg;
}

std::unique_ptr<mail::Transport> NewMailTransport(const MailConfig& cfg) {
  switch (cfg.Transport) {
    case MailTransportKind::Smtp:
      return std::make_unique<mail::SmtpTransport>(mail::SmtpSettings{
          .url = cfg.SMTPURL,
          .username = cfg.SMTPUsername,
          .password = cfg.SMTPPassword,
          .requireTls = cfg.SMTPRequireTLS,
          .caFile = cfg.SMTPCAFile,
      });
    case MailTransportKind::Dir:
      return std::make_unique<mail::DirTransport>(cfg.MailDir);
    case MailTransportKind::Off:
      break;
  }
  return nullptr;
}

std::string DescribeMailTransport(const MailConfig& cfg) {
  switch (cfg.Transport) {
    case MailTransportKind::Smtp:
      return "the SMTP relay " + cfg.SMTPURL +
             (cfg.SMTPRequireTLS ? " (TLS required)" : " (TLS when offered)");
    case MailTransportKind::Dir:
      return "the folder " + cfg.MailDir;
    case MailTransportKind::Off:
      break;
  }
  return "nowhere (mail is off: set SMTP_URL or MAIL_DIR)";
}

}  // namespace kestrova::config
