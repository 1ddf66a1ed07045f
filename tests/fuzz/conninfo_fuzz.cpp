// The connection-string parser (libpq's URL and keyword forms plus the
// pool's own pool_* settings). Properties: a string that parses, written back
// in the keyword form with every value quoted, parses to the same settings;
// a refusal never shows the password the string carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/env/duration.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace pg = kestrova::pg;
using kestrova::fuzz::Check;

std::string Quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string Written(const pg::PoolConfig& config) {
  std::string out;
  for (const auto& [key, value] : config.connParams) {
    out += key + "=" + Quote(value) + " ";
  }
  out += "pool_max_conns=" + std::to_string(config.maxConns) +
         " pool_min_conns=" + std::to_string(config.minConns) +
         " pool_max_conn_lifetime=" + kestrova::env::FormatDuration(config.maxConnLifetime) +
         " pool_max_conn_idle_time=" + kestrova::env::FormatDuration(config.maxConnIdleTime) +
         " pool_health_check_period=" + kestrova::env::FormatDuration(config.healthCheckPeriod);
  return out;
}

// Every password the target puts into a string starts with this text, which
// no libpq message contains.
constexpr std::string_view kPasswordMark = "S3cr3t";

std::string Encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

// The string to parse. The first byte picks the form: the rest as it is, or
// a password (the mark and up to 8 more bytes of the input) followed by the
// rest, in the keyword form or in a URL.
std::string Compose(std::string_view input, bool& hasPassword) {
  const char mode = input.empty() ? 0 : static_cast<char>(input[0] % 3);
  input.remove_prefix(input.empty() ? 0 : 1);
  hasPassword = mode != 0;
  if (!hasPassword) {
    return std::string(input);
  }
  const std::size_t extra = input.size() < 8 ? input.size() : 8;
  const std::string password = std::string(kPasswordMark) + std::string(input.substr(0, extra));
  input.remove_prefix(extra);
  if (input.find(kPasswordMark) != std::string_view::npos) {
    hasPassword = false;  // the rest may show the mark legitimately
  }
  if (mode == 1) {
    return "password=" + Quote(password) + " " + std::string(input);
  }
  return "postgresql://user:" + Encode(password) + "@" + std::string(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool hasPassword = false;
  const std::string text =
      Compose(std::string_view(reinterpret_cast<const char*>(data), size), hasPassword);
  if (text.find('\0') != std::string::npos) {
    return 0;  // settings come from the environment, which holds no NUL
  }
  const auto config = pg::ParseConfig(text);
  if (!config) {
    if (hasPassword) {
      Check(config.error().message().find(kPasswordMark) == std::string::npos,
            "a refusal hides the password", text + "\n  " + config.error().message());
    }
    return 0;
  }
  const std::string written = Written(*config);
  const auto again = pg::ParseConfig(written);
  Check(again.has_value(), "settings written back parse",
        written + "\n  " + (again ? std::string() : again.error().message()));
  Check(again->connParams == config->connParams, "settings written back keep libpq's values",
        written);
  Check(again->maxConns == config->maxConns && again->minConns == config->minConns &&
            again->maxConnLifetime == config->maxConnLifetime &&
            again->maxConnIdleTime == config->maxConnIdleTime &&
            again->healthCheckPeriod == config->healthCheckPeriod,
        "settings written back keep the pool's values", written);
  return 0;
}
