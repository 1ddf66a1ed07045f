#include "internal/config/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "internal/config/config.hpp"
#include "internal/platform/check.hpp"
#include "internal/platform/env/duration.hpp"
#include "internal/platform/io_threads.hpp"
#include "internal/platform/net/client_address.hpp"

namespace kestrova::config {

namespace {

using Kind = Rule::Kind;

constexpr Rule kText{.kind = Kind::Text};
constexpr Rule kFallbackInteger{.kind = Kind::FallbackInteger};
constexpr Rule kFallbackDuration{.kind = Kind::FallbackDuration};
constexpr Rule kPositiveDuration{.kind = Kind::PositiveDuration};
constexpr Rule kBoolean{.kind = Kind::Boolean};
constexpr Rule kHostPort{.kind = Kind::HostPort};
constexpr Rule Integer(std::int64_t min, std::int64_t max) {
  return {.kind = Kind::Integer, .min = min, .max = max};
}
constexpr Rule Choice(std::string_view words) {
  return {.kind = Kind::Choice, .choices = words};
}

// A token lifetime that does not parse is 15 minutes, whichever it is.
constexpr std::string_view kFallbackTokenTTL = "15m";
// About 50 bytes a client, all taken at start-up: 10 million is half a GiB.
constexpr std::int64_t kMaxRateLimitClients = 10'000'000;
constexpr std::int64_t kMaxInt32 = 2'147'483'647;

std::string usableCores() {
  return std::to_string(IoThreads::UsableCores());
}

// One line per setting. A new setting is one more line here, and one where
// Load puts its value into the Config.
constexpr std::array kSettings{
    Setting{.name = "APP_HOST", .rule = kText, .defaultValue = "0.0.0.0"},
    Setting{.name = "APP_PORT", .rule = kText, .defaultValue = "8080"},
    Setting{.name = "APP_ENV", .rule = kText, .defaultValue = "development"},
    Setting{.name = "JWT_SECRET", .rule = {.kind = Kind::Required}, .secrecy = Secrecy::Whole},
    Setting{.name = "JWT_ACCESS_TOKEN_EXPIRY", .rule = kFallbackDuration, .defaultValue = "15m"},
    Setting{.name = "JWT_REFRESH_TOKEN_EXPIRY", .rule = kFallbackDuration, .defaultValue = "168h"},
    Setting{.name = "CORS_ALLOWED_ORIGINS", .rule = kText},
    Setting{.name = "RATE_LIMIT_ENABLED", .rule = kBoolean, .defaultValue = "false"},
    Setting{
        .name = "RATE_LIMIT_REQUESTS_PER_MINUTE", .rule = kFallbackInteger, .defaultValue = "60"},
    Setting{.name = "RATE_LIMIT_BURST", .rule = kFallbackInteger, .defaultValue = "10"},
    Setting{.name = "RATE_LIMIT_MAX_CLIENTS",
            .rule = Integer(1, kMaxRateLimitClients),
            .defaultValue = "100000"},
    Setting{
        .name = "LOGIN_FAILURES_BEFORE_DELAY", .rule = Integer(1, kMaxInt32), .defaultValue = "5"},
    Setting{.name = "TRUSTED_PROXIES", .rule = {.kind = Kind::Addresses}},
    Setting{.name = "MATCHING_DEFAULT_RADIUS_METERS",
            .rule = kFallbackInteger,
            .defaultValue = "10000"},
    Setting{.name = "MATCHING_DEFAULT_LIMIT", .rule = kFallbackInteger, .defaultValue = "20"},
    Setting{.name = "DATABASE_URL",
            .rule = kText,
            .secrecy = Secrecy::URLPassword,
            .computedDefault = buildDatabaseURL},
    Setting{.name = "DB_USER", .rule = kText, .defaultValue = "kestrova"},
    Setting{.name = "DB_PASSWORD", .rule = kText, .secrecy = Secrecy::Whole},
    Setting{.name = "DB_HOST", .rule = kText, .defaultValue = "localhost"},
    Setting{.name = "DB_PORT", .rule = kText, .defaultValue = "5432"},
    Setting{.name = "DB_NAME", .rule = kText, .defaultValue = "kestrova_db"},
    Setting{.name = "DB_SSLMODE", .rule = kText, .defaultValue = "disable"},
    Setting{.name = "DB_PIPELINE_DEPTH", .rule = Integer(1, 64), .defaultValue = "8"},
    // How long a statement may run again across a restart of the database;
    // never beyond the 15 s in which an answer must be written.
    Setting{.name = "DB_RETRY_WINDOW",
            .rule = {.kind = Kind::BoundedDuration, .min = 0, .max = 15},
            .defaultValue = "10s"},
    Setting{.name = "DB_STATEMENT_MODE",
            .rule = Choice("prepared unnamed"),
            .defaultValue = "prepared"},
    Setting{.name = "DATABASE_READ_URL", .rule = kText, .secrecy = Secrecy::URLPassword},
    Setting{.name = "DATABASE_LISTEN_URL",
            .rule = kText,
            .secrecy = Secrecy::URLPassword,
            .computedDefault = getDatabaseURL},
    Setting{.name = "EVENTS_DATABASE_URL", .rule = kText, .secrecy = Secrecy::URLPassword},
    Setting{.name = "IO_THREADS", .rule = Integer(1, 1024), .computedDefault = usableCores},
    Setting{.name = "ADMIN_ADDR", .rule = kHostPort},
    Setting{.name = "EVENTS_RETENTION", .rule = kPositiveDuration, .defaultValue = "24h"},
    Setting{.name = "EVENTS_HEARTBEAT", .rule = kPositiveDuration, .defaultValue = "15s"},
    Setting{.name = "EVENTS_MAX_STREAMS_PER_USER", .rule = Integer(1, 10'000), .defaultValue = "8"},
    Setting{.name = "EVENTS_MAX_STREAMS", .rule = Integer(0, 10'000'000), .defaultValue = "20000"},
    // Mail: shown here, checked whole by the mail settings' own reading
    // (LoadMailConfig, LoadAccountMailConfig), whose rules join several of them.
    Setting{.name = "SMTP_URL", .rule = kText, .secrecy = Secrecy::URLPassword},
    Setting{.name = "SMTP_USERNAME", .rule = kText},
    Setting{.name = "SMTP_PASSWORD", .rule = kText, .secrecy = Secrecy::Whole},
    Setting{.name = "SMTP_REQUIRE_TLS", .rule = kText},
    Setting{.name = "SMTP_CA_FILE", .rule = kText},
    Setting{.name = "MAIL_DIR", .rule = kText},
    Setting{.name = "MAIL_FROM", .rule = kText, .defaultValue = "Kestrova <no-reply@localhost>"},
    Setting{.name = "PUBLIC_URL", .rule = kText, .defaultValue = "http://127.0.0.1:8080"},
    Setting{.name = "EMAIL_VERIFICATION_TTL", .rule = kText, .defaultValue = "48h"},
    Setting{.name = "PASSWORD_RESET_TTL", .rule = kText, .defaultValue = "30m"},
    Setting{.name = "MAIL_COOLDOWN", .rule = kText, .defaultValue = "60s"},
    Setting{.name = "REQUIRE_VERIFIED_EMAIL", .rule = kText, .defaultValue = "false"},
};

bool isDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "host:port", "[v6]:port" or ":port", with a decimal port up to 65535.
bool isHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find_first_of("[]:") != std::string_view::npos) {
    return false;
  }
  const auto number = ParseInteger(port);
  return isDigits(port) && number && *number <= 65535;
}

// The first entry that is neither an address nor a range, if any.
std::optional<std::string> badAddress(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (!net::TrustedProxies::Parse({entry})) {
      return entry;
    }
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '"').append(text).append(1, '"');
  return out;
}

// The refusal of text, or nothing when the rule takes it. The fall-back
// rules take every text.
std::optional<std::string> refusal(const Setting& setting, const std::string& text) {
  const Rule& rule = setting.rule;
  auto refuse = [&](std::string_view value) {
    return std::string(setting.name) + " must be " + Allowed(rule) + ", not " + quoted(value);
  };
  switch (rule.kind) {
    case Kind::Text:
    case Kind::Required:
    case Kind::FallbackInteger:
    case Kind::FallbackDuration:
      return std::nullopt;
    case Kind::Integer: {
      const auto number = ParseInteger(text);
      if (!number || *number < rule.min || *number > rule.max) {
        return refuse(text);
      }
      return std::nullopt;
    }
    case Kind::PositiveDuration: {
      const auto duration = env::ParseDuration(text);
      if (!duration || duration->count() <= 0) {
        return refuse(text);
      }
      return std::nullopt;
    }
    case Kind::BoundedDuration: {
      const auto duration = env::ParseDuration(text);
      if (!duration || *duration < std::chrono::seconds(rule.min) ||
          *duration > std::chrono::seconds(rule.max)) {
        return refuse(text);
      }
      return std::nullopt;
    }
    case Kind::Boolean:
      if (text != "true" && text != "1" && text != "false" && text != "0") {
        return refuse(text);
      }
      return std::nullopt;
    case Kind::Choice: {
      std::string_view words = rule.choices;
      while (!words.empty()) {
        const std::size_t blank = words.find(' ');
        if (words.substr(0, blank) == text) {
          return std::nullopt;
        }
        words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
      }
      return refuse(text);
    }
    case Kind::Addresses:
      if (auto bad = badAddress(SplitList(text))) {
        return refuse(*bad);
      }
      return std::nullopt;
    case Kind::HostPort:
      if (!isHostPort(text)) {
        return refuse(text);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

Reading read(const Setting& setting, std::span<const std::string> fromDotEnv) {
  Reading reading;
  reading.setting = &setting;
  const char* raw = std::getenv(std::string(setting.name).c_str());
  if (raw == nullptr || *raw == '\0') {
    reading.source = Source::Default;
    reading.value = setting.computedDefault != nullptr ? setting.computedDefault()
                                                       : std::string(setting.defaultValue);
    if (setting.rule.kind == Kind::Required) {
      reading.error = std::string(setting.name) + " environment variable is required";
    }
    return reading;
  }
  reading.value = raw;
  reading.source = std::ranges::find(fromDotEnv, setting.name) != fromDotEnv.end()
                       ? Source::DotEnv
                       : Source::Environment;
  const bool malformedInteger =
      setting.rule.kind == Kind::FallbackInteger && !ParseInteger(reading.value);
  const bool malformedDuration =
      setting.rule.kind == Kind::FallbackDuration && !env::ParseDuration(reading.value);
  if (malformedInteger || malformedDuration) {
    reading.given = std::move(reading.value);
    reading.value = malformedDuration ? kFallbackTokenTTL : setting.defaultValue;
    reading.source = Source::FallBack;
    return reading;
  }
  if (auto refused = refusal(setting, reading.value)) {
    reading.error = std::move(*refused);
  }
  return reading;
}

}  // namespace

std::string MaskedURL(std::string_view url) {
  std::string shown(url);
  const std::size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(shown.find_first_of("/?#", start), shown.size());
    const std::size_t at = shown.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const std::size_t colon = shown.find(':', start);
      if (colon != std::string::npos && colon + 1 < at) {
        shown.replace(colon + 1, at - colon - 1, "****");
      }
    }
  }
  // The key=value form, and a password given as a URL parameter.
  for (std::size_t key = shown.find("password="); key != std::string::npos;
       key = shown.find("password=", key + 1)) {
    const std::size_t start = key + 9;
    const std::size_t end = std::min(shown.find_first_of("& ", start), shown.size());
    shown.replace(start, end - start, "****");
  }
  return shown;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only digits may follow the one optional sign: no blanks, no second sign.
  if (!isDigits(text)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kMaxPositive = std::uint64_t{1} << 63;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMaxPositive - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  if (magnitude == kMaxPositive) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    constexpr std::string_view kBlanks = " \t";
    const std::size_t first = entry.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
      continue;
    }
    entry = entry.substr(first, entry.find_last_not_of(kBlanks) - first + 1);
    entries.emplace_back(entry);
  }
  return entries;
}

std::span<const Setting> AllSettings() {
  return kSettings;
}

std::string Allowed(const Rule& rule) {
  switch (rule.kind) {
    case Kind::Text:
      return "any text";
    case Kind::Required:
      return "set, not empty";
    case Kind::FallbackInteger:
      return "a whole number (otherwise the default)";
    case Kind::FallbackDuration:
      return "a duration such as 15m or 1h30m (otherwise 15m)";
    case Kind::Integer:
      return "a whole number from " + std::to_string(rule.min) + " to " + std::to_string(rule.max);
    case Kind::PositiveDuration:
      return "a duration above zero such as 15s, 2m or 1h30m";
    case Kind::BoundedDuration:
      return "a duration from " + std::to_string(rule.min) + "s to " + std::to_string(rule.max) +
             "s such as 10s or 2500ms";
    case Kind::Boolean:
      return "true, false, 1 or 0";
    case Kind::Choice: {
      std::vector<std::string> words;
      for (std::string_view rest = rule.choices; !rest.empty();) {
        const std::size_t blank = rest.find(' ');
        words.emplace_back(rest.substr(0, blank));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      }
      std::string text;
      for (std::size_t i = 0; i < words.size(); ++i) {
        text += i == 0 ? "" : i + 1 == words.size() ? " or " : ", ";
        text += words[i];
      }
      return text;
    }
    case Kind::Addresses:
      return "IP addresses and CIDR ranges, comma-separated";
    case Kind::HostPort:
      return "host:port with a port from 0 to 65535";
  }
  return {};
}

Readings Readings::Read(std::span<const std::string> fromDotEnv) {
  Readings readings;
  readings.readings_.reserve(kSettings.size());
  for (const Setting& setting : kSettings) {
    readings.readings_.push_back(read(setting, fromDotEnv));
  }
  return readings;
}

std::optional<std::string> Readings::FirstError() const {
  for (const Reading& reading : readings_) {
    if (!reading.error.empty()) {
      return reading.error;
    }
  }
  return std::nullopt;
}

const Reading& Readings::find(std::string_view name) const {
  const auto it = std::ranges::find_if(
      readings_, [name](const Reading& reading) { return reading.setting->name == name; });
  KESTROVA_ASSERT(it != readings_.end(), "every setting read is in the table");
  return *it;
}

const std::string& Readings::Text(std::string_view name) const {
  return find(name).value;
}

std::int64_t Readings::Integer(std::string_view name) const {
  return ParseInteger(find(name).value).value_or(0);
}

std::chrono::nanoseconds Readings::Duration(std::string_view name) const {
  return env::ParseDuration(find(name).value).value_or(std::chrono::nanoseconds{0});
}

bool Readings::Flag(std::string_view name) const {
  const std::string& value = find(name).value;
  return value == "true" || value == "1";
}

std::vector<std::string> Readings::List(std::string_view name) const {
  return SplitList(find(name).value);
}

std::string Shown(const Setting& setting, std::string_view value) {
  switch (setting.secrecy) {
    case Secrecy::None:
      return std::string(value);
    case Secrecy::Whole:
      return value.empty() ? std::string() : std::string("********");
    case Secrecy::URLPassword:
      return MaskedURL(value);
  }
  return {};
}

std::string_view SourceName(Source source) {
  switch (source) {
    case Source::Environment:
      return "environment";
    case Source::DotEnv:
      return ".env";
    case Source::Default:
      return "default";
    case Source::FallBack:
      return "fall-back";
  }
  return {};
}

}  // namespace kestrova::config
