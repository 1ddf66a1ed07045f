/*
 * Turns the text of a desired completion date into a database timestamp of UTC seconds and
 * nanoseconds. parse walks the text once from left to right: the small readers share one position
 * and move it only when they match, so each step starts where the last one ended. A failed reader
 * or an out-of-range part ends the walk with no value, which the public function turns into one
 * fixed error.
 */
#include "internal/service/desired_completion_date.hpp"

#include <chrono>
#include <cstdint>

namespace kestrova::service {

namespace {

// Reads exactly n decimal digits at pos.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  // pos and out change only after all n digits have matched, so a failed read leaves both
  // untouched.
  pos += n;
  out = value;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Trying the second letter works because a failed expect does not move pos.
bool expectEither(std::string_view s, std::size_t& pos, char upper, char lower) {
  return expect(s, pos, upper) || expect(s, pos, lower);
}

// Seconds since the epoch of midnight UTC on a valid calendar date.
std::optional<std::int64_t> midnight(int year, int month, int day) {
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // Two digits can still name no real day, such as 2025-02-30 or month 13; ok() catches those.
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch().count();
}

std::optional<database::Timestamp> parse(std::string_view s) {
  std::size_t pos = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !readDigits(s, pos, 2, day)) {
    return std::nullopt;
  }
  std::optional<std::int64_t> seconds = midnight(year, month, day);
  if (!seconds) {
    return std::nullopt;
  }
  database::Timestamp out;
  out.Valid = true;
  if (pos == s.size()) {
    out.Seconds = *seconds;
    return out;
  }

  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!expectEither(s, pos, 'T', 't') || !readDigits(s, pos, 2, hour) || !expect(s, pos, ':') ||
      !readDigits(s, pos, 2, minute) || !expect(s, pos, ':') || !readDigits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // A leap second such as 23:59:60 is refused too.
  if (hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int32_t nanos = 0;
  if (expect(s, pos, '.')) {
    std::size_t digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are read but dropped, which truncates the fraction and keeps nanos
      // below 1,000,000,000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times to 500,000,000.
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }
  std::int64_t offset = 0;
  if (!expectEither(s, pos, 'Z', 'z')) {
    // A time without "Z" or a numeric offset is refused.
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
      return std::nullopt;
    }
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours = 0;
    int offsetMinutes = 0;
    if (!readDigits(s, pos, 2, offsetHours) || !expect(s, pos, ':') ||
        !readDigits(s, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: 18:30:00+02:00 gives 66600 - 7200 = 59400 seconds after
  // midnight, which is 16:30 UTC.
  out.Seconds = *seconds + hour * 3600 + minute * 60 + second - offset;
  out.Nanos = nanos;
  return out;
}

}  // namespace

Result<database::Timestamp> parseDesiredCompletionDate(const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    return database::Timestamp{};
  }
  std::optional<database::Timestamp> date = parse(*text);
  if (!date) {
    return Fail("invalid desired_completion_date");
  }
  return *date;
}

}  // namespace kestrova::service
