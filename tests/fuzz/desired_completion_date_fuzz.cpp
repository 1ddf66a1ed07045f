// The desired-completion-date parser. Properties: a refusal is the one
// message clients see; an accepted date has nanoseconds within 0..999999999,
// a plain date is a midnight, and the instant written back as an RFC 3339
// date-time in UTC parses to the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "internal/service/desired_completion_date.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kestrova::fuzz::Check;

// The instant as "YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ", or nothing outside years 0..9999.
std::optional<std::string> WriteUTC(const kestrova::database::Timestamp& t) {
  using namespace std::chrono;
  const sys_seconds instant{seconds(t.Seconds)};
  const sys_days day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(instant - day);
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) {
    return std::nullopt;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09dZ", y,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(t.Nanos));
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text(std::in_place, reinterpret_cast<const char*>(data), size);
  const auto parsed = kestrova::service::parseDesiredCompletionDate(text);
  if (!parsed) {
    Check(parsed.error().message() == "invalid desired_completion_date", "the refusal is exact",
          parsed.error().message());
    return 0;
  }
  if (size == 0) {
    Check(!parsed->Valid, "an empty text gives no date");
    return 0;
  }
  Check(parsed->Valid, "an accepted text gives a date", *text);
  Check(parsed->Nanos >= 0 && parsed->Nanos <= 999'999'999, "nanoseconds stay within a second",
        *text);
  if (size == 10) {
    Check(parsed->Seconds % 86400 == 0 && parsed->Nanos == 0, "a plain date is a midnight", *text);
  }
  if (const auto written = WriteUTC(*parsed)) {
    const auto again = kestrova::service::parseDesiredCompletionDate(written);
    Check(again && again->Seconds == parsed->Seconds && again->Nanos == parsed->Nanos,
          "the instant written in UTC parses back to itself", *text + " -> " + *written);
  }
  return 0;
}
