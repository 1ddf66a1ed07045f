// Every setting the service reads, each with the rule its value follows, and
// the reading of all of them: the effective value and where it came from.
//
// Two kinds of rule. The settings of the first release (APP_*, JWT_*, DB_*,
// DATABASE_URL, the rate and matching numbers) keep their documented
// fall-backs: a malformed number means its default and a malformed token
// lifetime 15 minutes. Every other setting refuses a malformed or
// out-of-range value: the start stops with one line that names the setting,
// the value and what is allowed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::config {

// What a setting's value must be.
struct Rule {
  enum class Kind {
    Text,              // anything
    Required,          // anything but empty
    FallbackInteger,   // a decimal signed 64-bit integer; anything else: the default
    FallbackDuration,  // a duration; anything else: 15 minutes
    Integer,           // a decimal integer from min to max
    PositiveDuration,  // a duration above zero
    BoundedDuration,   // a duration from min to max seconds
    Boolean,           // true or 1, false or 0
    Choice,            // one of the words of choices (blank-separated)
    Addresses,         // IP addresses and CIDR ranges, comma-separated
    HostPort,          // host:port, with a port from 0 to 65535
  };
  Kind kind = Kind::Text;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::string_view choices = {};
};

// How much of a value may be shown.
enum class Secrecy {
  None,
  Whole,        // a password or key: never shown
  URLPassword,  // a connection URL: shown with its password masked
};

struct Setting {
  std::string_view name;
  Rule rule;
  // The value when unset or empty, as it would be written.
  std::string_view defaultValue = {};
  Secrecy secrecy = Secrecy::None;
  // For a default that depends on the machine or on other settings (the URL
  // built from the DB_ variables, one thread per core): computes it.
  std::string (*computedDefault)() = nullptr;
};

// Every setting, in the order `kestrova-api config` lists them.
std::span<const Setting> AllSettings();

// The allowed values of a rule, as a refusal names them ("a whole number
// from 1 to 64").
std::string Allowed(const Rule& rule);

// Where an effective value came from.
enum class Source {
  Environment,
  DotEnv,
  Default,
  FallBack,  // the given value was malformed and the documented fall-back applies
};

struct Reading {
  const Setting* setting = nullptr;
  std::string value;  // effective, as text (unmasked)
  Source source = Source::Default;
  std::string given;  // the malformed text that was replaced (FallBack only)
  std::string error;  // the refusal that stops the start; empty when none
};

// The reading of every setting from the environment, as it stands after .env
// was loaded; fromDotEnv names the variables that .env set.
class Readings {
 public:
  static Readings Read(std::span<const std::string> fromDotEnv);

  const std::vector<Reading>& All() const { return readings_; }
  // The first refusal in table order, if any.
  std::optional<std::string> FirstError() const;

  // The effective value of a setting of the table, read by its rule (call
  // only when FirstError is empty).
  const std::string& Text(std::string_view name) const;
  std::int64_t Integer(std::string_view name) const;
  std::chrono::nanoseconds Duration(std::string_view name) const;
  bool Flag(std::string_view name) const;
  // The comma-separated entries, each without the blanks around it; empty
  // entries dropped.
  std::vector<std::string> List(std::string_view name) const;

 private:
  const Reading& find(std::string_view name) const;
  std::vector<Reading> readings_;
};

// A connection URL or key=value string with its password masked.
std::string MaskedURL(std::string_view url);

// The value as it may be shown: masked by the setting's secrecy.
std::string Shown(const Setting& setting, std::string_view value);

// A decimal signed 64-bit integer: an optional leading "+" or "-", then
// digits only; nothing when malformed or out of range.
std::optional<std::int64_t> ParseInteger(std::string_view text);

// The comma-separated entries of text, each without the blanks around it;
// empty entries are dropped.
std::vector<std::string> SplitList(std::string_view text);

// How `kestrova-api config` names a source ("environment", ".env",
// "default", "fall-back").
std::string_view SourceName(Source source);

}  // namespace kestrova::config
