// Duration texts: parsing the settings' form ("15m", "1h30m", "2.5h") and
// writing the access log's form ("1.234567ms", "250.5µs", "2h0m5s", "0s").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::env {

// An optionally signed sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), written together; "0" alone
// is zero. Nothing else parses (no spaces, no days, no unitless numbers).
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The largest unit first (2h0m5s, 1m30.25s); under a second ms, µs or ns,
// whichever makes the leading digit non-zero; no trailing fraction zeros; 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kestrova::env
