#include "internal/platform/pg/conninfo.hpp"

#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>

#include "internal/platform/check.hpp"
#include "internal/platform/env/duration.hpp"
#include "internal/platform/text/ascii.hpp"

namespace kestrova::pg {

namespace {

struct PoolSetting {
  std::string key;
  std::string value;
};

bool IsPoolKey(std::string_view key) {
  return key.starts_with("pool_");
}

bool IsURL(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

// Turns each %XX into one byte, so "%5F" becomes '_'. A '%' without two hex digits after it is
// copied as it stands instead of being an error.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = text::HexValue(s[i + 1]);
      int lo = text::HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Removes the pool_* parameters from a URL's query, keeping the rest as written.
std::string StripPoolParamsFromURL(std::string_view url, std::vector<PoolSetting>& pool) {
  std::size_t question = url.find('?');
  if (question == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, question));
  std::string_view query = url.substr(question + 1);
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    std::size_t eq = item.find('=');
    // The key is decoded before the test, so an escaped spelling such as pool%5Fmax_conns is
    // caught too. Kept items are copied raw, since libpq does its own decoding.
    std::string key = PercentDecode(item.substr(0, eq));
    if (IsPoolKey(key)) {
      std::string value = eq == std::string_view::npos ? "" : PercentDecode(item.substr(eq + 1));
      pool.push_back({std::move(key), std::move(value)});
    } else if (!item.empty()) {
      // The separator depends on what has been kept so far, not on the position in the query:
      // "?pool_max_conns=8&sslmode=require" becomes "?sslmode=require", and a query of pool
      // settings alone leaves no '?' behind.
      out.push_back(first ? '?' : '&');
      out.append(item);
      first = false;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Removes the pool_* pairs from a key=value string, following libpq's grammar
// (optional spaces around '=', single-quoted values, backslash escapes). On a
// syntax error the rest is left as it is, for libpq to report.
std::string StripPoolParamsFromKeywords(std::string_view s, std::vector<PoolSetting>& pool,
                                        std::string& password) {
  std::string out;
  std::size_t i = 0;
  std::size_t n = s.size();
  while (i < n) {
    // The start is taken before the leading spaces, so each pair carries its own separator:
    // dropping the middle of "host=a pool_max_conns=8 user=b" leaves "host=a user=b".
    std::size_t pairStart = i;
    while (i < n && IsSpace(s[i])) {
      ++i;
    }
    if (i == n) {
      out.append(s.substr(pairStart));
      break;
    }
    std::size_t keyStart = i;
    while (i < n && !IsSpace(s[i]) && s[i] != '=') {
      ++i;
    }
    std::string_view key = s.substr(keyStart, i - keyStart);
    while (i < n && IsSpace(s[i])) {
      ++i;
    }
    if (i == n || s[i] != '=') {
      out.append(s.substr(pairStart));
      break;
    }
    ++i;
    while (i < n && IsSpace(s[i])) {
      ++i;
    }
    // Holds the unescaped text, which the pool settings and the password need. Pairs meant for
    // libpq are copied from the source instead, with their quotes and escapes intact.
    std::string value;
    bool closed = true;
    if (i < n && s[i] == '\'') {
      ++i;
      closed = false;
      while (i < n) {
        if (s[i] == '\\' && i + 1 < n) {
          value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(s[i++]);
        }
      }
    } else {
      while (i < n && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < n) {
          ++i;
        }
        value.push_back(s[i++]);
      }
    }
    if (!closed) {
      out.append(s.substr(pairStart));
      break;
    }
    if (IsPoolKey(key)) {
      pool.push_back({std::string(key), std::move(value)});
    } else {
      if (key == "password") {
        password = value;
      }
      out.append(s.substr(pairStart, i - pairStart));
    }
  }
  return out;
}

// The password as written in a URL's user info ("user:password@host").
std::string URLPassword(std::string_view url) {
  // The caller must have checked IsURL first: without "://" the search gives npos, and npos + 3
  // wraps around to 2.
  std::string_view rest = url.substr(url.find("://") + 3);
  std::size_t at = rest.find('@');
  // An '@' that follows a '/' lies in the path or query, so it does not end a user info part.
  if (at == std::string_view::npos || rest.substr(0, at).find('/') != std::string_view::npos) {
    return {};
  }
  std::string_view userinfo = rest.substr(0, at);
  std::size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
}

// libpq quotes parts of a malformed string in its messages; the password
// must not travel on into logs.
void RedactSecret(std::string& message, std::string_view secret) {
  // An empty secret would match at every position, and the loop below would insert text without
  // end.
  if (secret.empty()) {
    return;
  }
  // The search resumes 5 characters on, past the replacement just written. Otherwise a secret of
  // "x" would be found again inside its own "xxxxx" and the loop would not finish.
  for (std::size_t pos = message.find(secret); pos != std::string::npos;
       pos = message.find(secret, pos + 5)) {
    message.replace(pos, secret.size(), "xxxxx");
  }
}

Status ApplyPoolSetting(PoolConfig& config, const PoolSetting& setting) {
  auto fail = [&](std::string_view why) {
    return Fail("cannot parse " + setting.key + ": " + std::string(why));
  };
  // The whole text must be a number: "8x" stops before the end and fails, as do an empty value and
  // one too large for int. The destination is written only on success.
  auto parseInt = [&](int& out) -> Status {
    int value = 0;
    const char* first = setting.value.data();
    const char* last = first + setting.value.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || setting.value.empty()) {
      return fail("invalid integer \"" + setting.value + "\"");
    }
    out = value;
    return {};
  };
  auto parseDuration = [&](std::chrono::nanoseconds& out) -> Status {
    auto d = env::ParseDuration(setting.value);
    if (!d) {
      return fail("invalid duration \"" + setting.value + "\"");
    }
    out = *d;
    return {};
  };
  if (setting.key == "pool_max_conns") {
    if (auto s = parseInt(config.maxConns); !s) {
      return s;
    }
    // The value is already stored when this check fails, which does no harm because ParseConfig
    // returns the error and discards the config.
    if (config.maxConns < 1) {
      return Fail("pool_max_conns too small: " + setting.value);
    }
    return {};
  }
  if (setting.key == "pool_pipeline_depth") {
    if (auto s = parseInt(config.pipelineDepth); !s) {
      return s;
    }
    if (config.pipelineDepth < 1) {
      return Fail("pool_pipeline_depth too small: " + setting.value);
    }
    return {};
  }
  if (setting.key == "pool_min_conns") {
    return parseInt(config.minConns);
  }
  if (setting.key == "pool_max_conn_lifetime") {
    return parseDuration(config.maxConnLifetime);
  }
  if (setting.key == "pool_max_conn_idle_time") {
    return parseDuration(config.maxConnIdleTime);
  }
  if (setting.key == "pool_health_check_period") {
    return parseDuration(config.healthCheckPeriod);
  }
  // Other pool_* settings (such as a lifetime jitter) are accepted and have no
  // effect here; none of them is a libpq keyword.
  return {};
}

// libpq ends its messages with a newline, which would break up a one-line error. PQconninfoParse
// leaves the message null when it could not allocate one, hence the fallback text.
std::string TrimMessage(const char* message) {
  std::string text = message != nullptr ? message : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// libpq reads PGTZ and PGDATESTYLE while it builds each startup message, on
// whichever thread connects; changing the environment then would race with
// those reads (and with every other getenv), so they are set during static
// initialisation, while the process has a single thread. They replace values
// inherited from the caller's environment: the service's texts need these.
const bool kSessionEnvironmentSet = [] {
  return ::setenv("PGTZ", "UTC", 1) == 0 && ::setenv("PGDATESTYLE", "ISO", 1) == 0;
}();

}  // namespace

std::vector<std::pair<std::string, std::string>> SessionKeywords() {
  KESTROVA_ASSERT(kSessionEnvironmentSet, "PGTZ and PGDATESTYLE could not be set");
  return {{"client_encoding", "UTF8"}};
}

// The view points into connParams, so it lasts only while that entry is unchanged. A keyword set
// to an empty value reads the same as one that is not set.
std::string_view PoolConfig::Param(std::string_view keyword) const {
  for (const auto& [key, value] : connParams) {
    if (key == keyword) {
      return value;
    }
  }
  return {};
}

Result<PoolConfig> ParseConfig(std::string_view connString) {
  std::vector<PoolSetting> poolSettings;
  std::string password;
  std::string libpqString;
  if (IsURL(connString)) {
    libpqString = StripPoolParamsFromURL(connString, poolSettings);
    password = URLPassword(connString);
  } else {
    libpqString = StripPoolParamsFromKeywords(connString, poolSettings, password);
  }

  // libpq allocates the message only on failure, and the caller owns it. It is copied into a
  // string before PQfreemem releases it; the option array is released by the unique_ptr on every
  // path.
  char* errmsg = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(libpqString.c_str(), &errmsg), &PQconninfoFree);
  if (!options) {
    std::string message = TrimMessage(errmsg);
    PQfreemem(errmsg);
    RedactSecret(message, password);
    return Fail(std::move(message));
  }

  PoolConfig config;
  // hardware_concurrency may return 0 when the count is unknown; the lower bound then gives 4,
  // while 16 threads give 16. An explicit pool_max_conns replaces this below.
  config.maxConns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  // The array ends at an entry with a null keyword. It lists every option libpq knows, and a null
  // value marks one the string did not set.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) {
      config.connParams.emplace_back(o->keyword, o->val);
    }
  }
  // Settings run in the order written, so when a key is repeated the last valid value wins, and
  // the first malformed one ends the parse.
  for (const auto& setting : poolSettings) {
    if (auto s = ApplyPoolSetting(config, setting); !s) {
      return std::unexpected(s.error());
    }
  }
  return config;
}

}  // namespace kestrova::pg
