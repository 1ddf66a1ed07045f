/*
 * Converts column values between a database cell, a statement parameter and JSON. The plain
 * nullable kinds hand all three directions to shared templates, while numerics, timestamps and
 * status labels have their own rules. Timestamps go through one chain: text is parsed into
 * calendar fields, these become days and then seconds since 1970, and writing walks the same steps
 * backwards. Infinities and NaN travel as flags beside the value, so a writer has to look at
 * validity first, then at the flags, and only then at the number. Text that cannot be parsed is
 * reported through the returned Status.
 */
#include "internal/database/types.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace kestrova::database {

namespace {

// Shared shape of the nullable kinds over a plain kind that pg decodes.
template <class T>
Status DecodeNullable(const pg::Cell& c, T& value, bool& valid) {
  // A null resets the value as well as the flag, so an object reused for the next row keeps
  // nothing from the last one.
  if (c.null) {
    value = T{};
    valid = false;
    return {};
  }
  // On failure valid keeps whatever it held before, so the caller must look at the status before
  // the flag.
  if (auto status = pg::Decode(c, value); !status) {
    return status;
  }
  valid = true;
  return {};
}

// Also serves the nullable statuses, which pass a whole status struct as the value. A null is
// added explicitly instead of being left out.
template <class T>
void EncodeNullable(pg::Params& p, const T& value, bool valid) {
  if (valid) {
    pg::Encode(p, value);
  } else {
    p.AddNull();
  }
}

template <class T>
void WriteNullable(json::Writer& w, const T& value, bool valid) {
  if (valid) {
    json::Write(w, value);
  } else {
    w.Null();
  }
}

// Builds the error for numeric and timestamp cells, for example: cannot parse "abc" as numeric.
Status BadText(std::string_view kind, std::string_view text) {
  std::string message = "cannot parse \"";
  message.append(text).append("\" as ").append(kind);
  return Fail(std::move(message));
}

// --- numeric --------------------------------------------------------------

// Plain decimal as PostgreSQL writes a finite numeric, which is also a valid
// JSON number: an optional minus, an integer part without superfluous leading
// zeros, an optional fraction.
bool IsPlainDecimal(std::string_view s) {
  // The cursor i must end exactly at the end of the text, so "1e5", "1.5 " and "+1" are refused.
  // WriteJSON relies on this, because it puts accepted digits into the output unquoted.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    ++i;
  }
  // The bounds check inside makes the empty string and a lone "-" fail at the first test instead
  // of reading past the end.
  const auto isDigit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (!isDigit(i)) {
    return false;
  }
  // A leading zero must stand alone: for "007" the cursor stops after the first 0, the next
  // character is no point, and the final length test fails. "0.07" passes.
  if (s[i] == '0') {
    ++i;
  } else {
    while (isDigit(i)) {
      ++i;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point needs a digit after it, so "1." is refused.
    if (!isDigit(i)) {
      return false;
    }
    while (isDigit(i)) {
      ++i;
    }
  }
  return i == s.size();
}

// --- timestamps -----------------------------------------------------------

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, with
// astronomical years (1 BC is year 0).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end of the year. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. C++ division rounds toward zero, so negative years are
  // shifted by 399 first to round down, which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. (153 * n + 2) / 5 gives the days before month n: 0 for
  // March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. That date gives era 4, yoe 369,
  // doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras. The two must
// change together, or a timestamp read and written back would shift.
CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365, so that the last day of a leap year
  // does not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back: 0..9 become March to December, 10 and 11 become January and
  // February, for which the return adds one to the year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsLeapYear(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// The month must already be within 1..12, since it indexes the table directly.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// A cursor over PostgreSQL's timestamp text.
class TimestampText {
 public:
  explicit TimestampText(std::string_view s) : s_(s) {}

  // Exactly `width` digits, or at least `width` when `orMore`.
  bool Digits(std::size_t width, std::int64_t& out, bool orMore = false) {
    // On failure neither the position nor out changes. The limit of 7 digits bounds the value; an
    // eighth digit of a year stays unread and makes the following '-' test fail.
    std::size_t n = 0;
    std::int64_t value = 0;
    while (pos_ + n < s_.size() && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9' && n < 7) {
      value = value * 10 + (s_[pos_ + n] - '0');
      ++n;
      if (!orMore && n == width) {
        break;
      }
    }
    if (n < width) {
      return false;
    }
    pos_ += n;
    out = value;
    return true;
  }
  // Consumes the character only when it matches, so calls can be chained with || to try
  // alternatives such as ' ' or 'T'.
  bool Char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Rest(std::string_view tail) {
    if (s_.substr(pos_) == tail) {
      pos_ = s_.size();
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  // The end of the text reads as '\0', which is neither a digit nor a sign, so callers need no
  // separate end test.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Parses "YYYY-MM-DD HH:MM:SS[.ffffff]+HH[:MM[:SS]][ BC]".
bool ParseTimestamp(std::string_view text, std::int64_t& seconds, std::int32_t& nanos) {
  // The outputs are written only at the very end, after every check has passed.
  TimestampText t(text);
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!t.Digits(4, year, true) || !t.Char('-') || !t.Digits(2, month) || !t.Char('-') ||
      !t.Digits(2, day) || !(t.Char(' ') || t.Char('T')) || !t.Digits(2, hour) || !t.Char(':') ||
      !t.Digits(2, minute) || !t.Char(':') || !t.Digits(2, second)) {
    return false;
  }
  std::int64_t fraction = 0;
  if (t.Char('.')) {
    int width = 0;
    while (t.Peek() >= '0' && t.Peek() <= '9') {
      // A tenth fractional digit is refused rather than rounded, as nanos holds nine.
      if (width == 9) {
        return false;
      }
      fraction = fraction * 10 + (t.Peek() - '0');
      t.Char(t.Peek());
      ++width;
    }
    if (width == 0) {
      return false;
    }
    // Scales to nanoseconds: ".5" is read as 5 with width 1, and eight more multiplications give
    // 500000000.
    for (; width < 9; ++width) {
      fraction *= 10;
    }
  }
  std::int64_t offset = 0;
  if (t.Char('Z')) {
    // UTC
  } else {
    // The sign is remembered before Char consumes it, because it is needed once the offset is
    // complete.
    const char sign = t.Peek();
    if (!t.Char('+') && !t.Char('-')) {
      return false;
    }
    std::int64_t oh = 0, om = 0, os = 0;
    if (!t.Digits(2, oh)) {
      return false;
    }
    // Minutes and seconds are optional, but each colon must be followed by its two digits: "+05"
    // and "+05:30" pass, "+05:" does not.
    if (t.Char(':') && (!t.Digits(2, om) || (t.Char(':') && !t.Digits(2, os)))) {
      return false;
    }
    if (om > 59 || os > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  if (!t.AtEnd()) {
    // The era mark comes after the zone, also after 'Z', which is how EncodeParam writes it. There
    // is no year 0 BC.
    if (!t.Rest(" BC") || year == 0) {
      return false;
    }
    year = 1 - year;  // 1 BC is year 0
  }
  // This has to follow the BC conversion, since leap years go by the astronomical year: 29
  // February of 1 BC is valid because year 0 is a leap year. The month is tested first, so
  // DaysInMonth gets a valid index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  // The offset is subtracted because the fields are local time east of UTC: 1970-01-01
  // 05:30:00+05:30 gives 19800 - 19800 = 0.
  seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                kSecondsPerDay +
            hour * 3600 + minute * 60 + second - offset;
  nanos = static_cast<std::int32_t>(fraction);
  return true;
}

// Pads on the left without ever cutting: 5 at width 2 gives "05", 12345 at width 4 stays whole.
// Zeros would land before a minus sign, so AppendYear strips it first. The buffer holds any 64-bit
// integer, so the conversion cannot fail.
void AppendPadded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (auto n = end - buf; n < width; ++n) {
    out.push_back('0');
  }
  out.append(buf, end);
}

// Years as the RFC 3339 writer spells them: four digits at least, a minus
// sign before years before year 0.
void AppendYear(std::string& out, std::int64_t year) {
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  AppendPadded(out, year, 4);
}

// ".5" for half a second; nothing for a whole second.
void AppendFraction(std::string& out, std::int32_t nanos) {
  if (nanos == 0) {
    return;
  }
  char digits[9];
  // Fills from the right so that leading zeros are kept: 5000000 becomes "005000000" and is
  // written as ".005".
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int length = 9;
  // Ends without a bounds test because a zero fraction has returned above, so at least one digit
  // is not '0'.
  while (digits[length - 1] == '0') {
    --length;
  }
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(length));
}

// "YYYY-MM-DDTHH:MM:SS[.f]" of a wall-clock time given as seconds since the epoch.
void AppendDateTime(std::string& out, const CivilDate& date, std::int64_t secondOfDay,
                    std::int32_t nanos) {
  // Written as whole pieces, without a conversion per field: lists write one
  // or two of these per row.
  const auto put2 = [](char* at, std::int64_t v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  // Only four-digit years fit the two pairs; 2024 is written as 20 and 24. Shorter, longer and
  // negative years take the slower path.
  if (date.year >= 1000 && date.year <= 9999) {
    char year[4];
    put2(year, date.year / 100);
    put2(year + 2, date.year % 100);
    out.append(year, sizeof year);
  } else {
    AppendYear(out, date.year);
  }
  char rest[15];  // -MM-DDTHH:MM:SS
  rest[0] = '-';
  put2(rest + 1, date.month);
  rest[3] = '-';
  put2(rest + 4, date.day);
  rest[6] = 'T';
  // secondOfDay must be within 0..86399. With 3661 the pieces are 01, 01 and 01. Both callers get
  // it by taking off whole days found with FloorDiv.
  put2(rest + 7, secondOfDay / 3600);
  rest[9] = ':';
  put2(rest + 10, secondOfDay / 60 % 60);
  rest[12] = ':';
  put2(rest + 13, secondOfDay % 60);
  out.append(rest, sizeof rest);
  AppendFraction(out, nanos);
}

// Rounds down where plain division rounds toward zero. One second before the epoch is day -1, not
// day 0, which leaves 86399 seconds, or 23:59:59 on 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The local time zone's offset from UTC at an instant, in seconds.
long LocalOffset(std::int64_t seconds) {
  // Asked for each instant rather than once, because daylight saving time changes the offset over
  // the year.
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Fails when the year does not fit the tm structure; the instant is then written in UTC.
  if (localtime_r(&t, &local) == nullptr) {
    return 0;
  }
  return local.tm_gmtoff;
}

// Appends RFC 3339 of an instant as wall-clock time at `offset` seconds east
// of UTC.
void AppendRFC3339(std::string& out, std::int64_t seconds, std::int32_t nanos, long offset) {
  // Shifting the instant first lets the UTC calendar functions produce the local date, including a
  // change of day.
  const std::int64_t wall = seconds + offset;
  const std::int64_t days = FloorDiv(wall, kSecondsPerDay);
  AppendDateTime(out, CivilFromDays(days), wall - days * kSecondsPerDay, nanos);
  // The zone as hours and minutes; seconds of an offset are not written.
  const long minutes = offset / 60;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    // The sign is already written, so the parts are taken from the absolute value: -12600 seconds
    // is -210 minutes and gives "-03:30".
    const long m = minutes < 0 ? -minutes : minutes;
    AppendPadded(out, m / 60, 2);
    out.push_back(':');
    AppendPadded(out, m % 60, 2);
  }
}

// --- statuses -------------------------------------------------------------

Status ScanLabel(std::string& label, const ScanValue& v, std::string_view typeName) {
  // Bytes and text are both copied as they stand; the label is not compared with the known
  // statuses, so a label added in the database passes through.
  if (const auto* bytes = std::get_if<ScanBytes>(&v)) {
    label = bytes->Bytes;
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&v)) {
    label = *text;
    return {};
  }
  std::string message = "unsupported scan type for ";
  message.append(typeName).append(": ").append(ScanTypeName(v));
  return Fail(std::move(message));
}

// A status read from its cell as Scan reads the cell's text, without a scan
// value in between (list results hold one per row).
Status DecodeLabel(std::string& label, const pg::Cell& c, std::string_view typeName) {
  if (c.null) {
    // Goes through ScanLabel with an empty value only to get its error, such as "unsupported scan
    // type for RequestStatus: <nil>". A column that may be null needs the nullable status kinds.
    return ScanLabel(label, std::monostate{}, typeName);
  }
  label.assign(c.text);
  return {};
}

// Cannot fail; it returns a Status so that the DecodeCell methods can pass it straight on.
Status DecodeNullLabel(std::string& label, bool& valid, const pg::Cell& c) {
  valid = !c.null;
  if (c.null) {
    label.clear();
  } else {
    label.assign(c.text);
  }
  return {};
}

template <class S>
Status ScanNullStatus(S& status, bool& valid, const ScanValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    status.Label.clear();
    valid = false;
    return {};
  }
  // Set before the scan, so it is true even when Scan refuses the value; the returned status tells
  // the two cases apart.
  valid = true;
  return status.Scan(v);
}

}  // namespace

// --- plain nullable kinds ---------------------------------------------------

Status NullText::DecodeCell(const pg::Cell& c) {
  return DecodeNullable(c, String, Valid);
}
void NullText::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, String, Valid);
}
void NullText::WriteJSON(json::Writer& w) const {
  WriteNullable(w, String, Valid);
}

Status NullInt8::DecodeCell(const pg::Cell& c) {
  return DecodeNullable(c, Int64, Valid);
}
void NullInt8::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, Int64, Valid);
}
void NullInt8::WriteJSON(json::Writer& w) const {
  WriteNullable(w, Int64, Valid);
}

Status NullInt4::DecodeCell(const pg::Cell& c) {
  return DecodeNullable(c, Int32, Valid);
}
void NullInt4::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, Int32, Valid);
}
void NullInt4::WriteJSON(json::Writer& w) const {
  WriteNullable(w, Int32, Valid);
}

Status NullBool::DecodeCell(const pg::Cell& c) {
  return DecodeNullable(c, Bool, Valid);
}
void NullBool::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, Bool, Valid);
}
void NullBool::WriteJSON(json::Writer& w) const {
  WriteNullable(w, Bool, Valid);
}

Status NullFloat8::DecodeCell(const pg::Cell& c) {
  return DecodeNullable(c, Float64, Valid);
}
void NullFloat8::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, Float64, Valid);
}
void NullFloat8::WriteJSON(json::Writer& w) const {
  WriteNullable(w, Float64, Valid);
}

// The address is handled as plain text, the same way as NullText, with no check of its form here.
Status Inet::DecodeCell(const pg::Cell& c) {
  return DecodeNullable(c, Text, Valid);
}
void Inet::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, Text, Valid);
}
void Inet::WriteJSON(json::Writer& w) const {
  WriteNullable(w, Text, Valid);
}

// --- numeric ----------------------------------------------------------------

Status Numeric::DecodeCell(const pg::Cell& c) {
  // Built aside and moved in at the end, so a cell that cannot be parsed leaves the object as it
  // was. A null cell gives the default value, with Valid false.
  Numeric n;
  if (c.null) {
    *this = std::move(n);
    return {};
  }
  if (c.text == "NaN") {
    n.NaN = true;
  } else if (c.text == "Infinity") {
    n.Infinity = InfinityModifier::Infinity;
  } else if (c.text == "-Infinity") {
    n.Infinity = InfinityModifier::NegativeInfinity;
  } else if (IsPlainDecimal(c.text)) {
    // The digits are kept as text instead of being converted, so neither scale nor precision is
    // lost.
    n.Digits.assign(c.text);
  } else {
    return BadText("numeric", c.text);
  }
  n.Valid = true;
  *this = std::move(n);
  return {};
}

// The flags are tested before Digits, because a NaN or infinity read from a cell has no digits.
void Numeric::EncodeParam(pg::Params& p) const {
  if (!Valid) {
    p.AddNull();
  } else if (NaN) {
    p.AddText("NaN");
  } else if (Infinity != InfinityModifier::Finite) {
    p.AddText(Infinity == InfinityModifier::Infinity ? "Infinity" : "-Infinity");
  } else {
    p.AddText(Digits);
  }
}

void Numeric::WriteJSON(json::Writer& w) const {
  if (!Valid) {
    w.Null();
  } else if (NaN) {
    // JSON numbers have no form for NaN or the infinities, so these are written as strings.
    w.String("NaN");
  } else if (Infinity != InfinityModifier::Finite) {
    w.String(Infinity == InfinityModifier::Infinity ? "Infinity" : "-Infinity");
  } else if (IsPlainDecimal(Digits)) {
    w.RawNumber(Digits);
  } else {
    w.MarkFailed();  // digits set by hand that are no number
  }
}

// --- timestamp --------------------------------------------------------------

Timestamp::Timestamp(std::chrono::system_clock::time_point t) : Valid(true) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounding down keeps Nanos within 0..999999999 before the epoch too: -0.5 s becomes Seconds -1
  // and Nanos 500000000.
  Seconds = FloorDiv(ns.count(), 1'000'000'000);
  Nanos = static_cast<std::int32_t>(ns.count() - Seconds * 1'000'000'000);
}

std::chrono::system_clock::time_point Timestamp::Time() const {
  using std::chrono::system_clock;
  using Duration = system_clock::duration;
  // One second below the clock's largest whole second, so that adding Nanos below cannot overflow.
  // For a 64-bit nanosecond clock the limit is 9223372035 seconds.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  // The flag has to be tested as well as the range, since a decoded infinity has Seconds 0. Valid
  // is not consulted: a decoded null gives the epoch.
  if (Infinity == InfinityModifier::Infinity || Seconds > kLimit) {
    return system_clock::time_point::max();
  }
  if (Infinity == InfinityModifier::NegativeInfinity || Seconds < -kLimit) {
    return system_clock::time_point::min();
  }
  return system_clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(Seconds)) +
      std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(Nanos)));
}

Status Timestamp::DecodeCell(const pg::Cell& c) {
  if (c.null) {
    *this = Timestamp{};
    return {};
  }
  // ParseTimestamp fills this local copy, so a failed parse leaves the object unchanged.
  Timestamp t;
  t.Valid = true;
  // Timestamps spell infinity in lower case, unlike numerics, and the comparison is exact.
  if (c.text == "infinity") {
    t.Infinity = InfinityModifier::Infinity;
  } else if (c.text == "-infinity") {
    t.Infinity = InfinityModifier::NegativeInfinity;
  } else if (!ParseTimestamp(c.text, t.Seconds, t.Nanos)) {
    return BadText("timestamptz", c.text);
  }
  *this = t;
  return {};
}

void Timestamp::EncodeParam(pg::Params& p) const {
  if (!Valid) {
    p.AddNull();
    return;
  }
  if (Infinity != InfinityModifier::Finite) {
    p.AddText(Infinity == InfinityModifier::Infinity ? "infinity" : "-infinity");
    return;
  }
  const std::int64_t days = FloorDiv(Seconds, kSecondsPerDay);
  CivilDate date = CivilFromDays(days);
  // PostgreSQL has no year 0 and no negative years: it counts years BC.
  const bool bc = date.year <= 0;
  if (bc) {
    // Year 0 becomes 1 BC and year -43 becomes 44 BC; ParseTimestamp applies the same formula the
    // other way. The year is now at least 1, so no minus sign is written.
    date.year = 1 - date.year;
  }
  std::string text;
  text.reserve(40);
  // The date and time of day are in UTC, with no local offset applied, which is what the 'Z' added
  // next states.
  AppendDateTime(text, date, Seconds - days * kSecondsPerDay, Nanos);
  text.push_back('Z');
  if (bc) {
    text.append(" BC");
  }
  p.AddText(std::move(text));
}

void Timestamp::WriteJSON(json::Writer& w) const {
  if (!Valid) {
    w.Null();
  } else if (Infinity != InfinityModifier::Finite) {
    w.String(Infinity == InfinityModifier::Infinity ? "infinity" : "-infinity");
  } else {
    // Lists write many of these: the text goes through one buffer per thread.
    thread_local std::string text;
    // The append functions only add to the end, so the previous timestamp must be removed;
    // clearing usually keeps the memory for reuse.
    text.clear();
    AppendRFC3339(text, Seconds, Nanos, LocalOffset(Seconds));
    w.String(text);
  }
}

// --- statuses ---------------------------------------------------------------

std::string_view ScanTypeName(const ScanValue& v) {
  // Indexed by the variant's alternative, so the names must stand in the same order as the types
  // in ScanValue.
  static constexpr std::string_view kNames[] = {"<nil>",   "[]uint8", "string",   "int64",
                                                "float64", "bool",    "time.Time"};
  // Catches a type added without a name, but not two entries in the wrong order.
  static_assert(std::size(kNames) == std::variant_size_v<ScanValue>);
  return kNames[v.index()];
}

Status RequestStatus::Scan(const ScanValue& v) {
  return ScanLabel(Label, v, "RequestStatus");
}
// A null cell is an error here, while NullRequestStatus accepts it.
Status RequestStatus::DecodeCell(const pg::Cell& c) {
  return DecodeLabel(Label, c, "RequestStatus");
}
void RequestStatus::EncodeParam(pg::Params& p) const {
  p.AddText(Label);
}
void RequestStatus::WriteJSON(json::Writer& w) const {
  w.String(Label);
}

Status ResponseStatus::Scan(const ScanValue& v) {
  return ScanLabel(Label, v, "ResponseStatus");
}
Status ResponseStatus::DecodeCell(const pg::Cell& c) {
  return DecodeLabel(Label, c, "ResponseStatus");
}
void ResponseStatus::EncodeParam(pg::Params& p) const {
  p.AddText(Label);
}
void ResponseStatus::WriteJSON(json::Writer& w) const {
  w.String(Label);
}

// Inside this struct RequestStatus names the member, which hides the type of the same name; the
// scan goes to that member.
Status NullRequestStatus::Scan(const ScanValue& v) {
  return ScanNullStatus(RequestStatus, Valid, v);
}
Status NullRequestStatus::DecodeCell(const pg::Cell& c) {
  return DecodeNullLabel(RequestStatus.Label, Valid, c);
}
// Returns a copy of the label, so the result does not depend on this object's lifetime. An empty
// label that is Valid still gives a value, not null.
std::optional<std::string> NullRequestStatus::Value() const {
  return Valid ? std::optional<std::string>(RequestStatus.Label) : std::nullopt;
}
void NullRequestStatus::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, RequestStatus, Valid);
}

Status NullResponseStatus::Scan(const ScanValue& v) {
  return ScanNullStatus(ResponseStatus, Valid, v);
}
// Goes straight to the label and skips ResponseStatus::DecodeCell, which would refuse a null.
Status NullResponseStatus::DecodeCell(const pg::Cell& c) {
  return DecodeNullLabel(ResponseStatus.Label, Valid, c);
}
std::optional<std::string> NullResponseStatus::Value() const {
  return Valid ? std::optional<std::string>(ResponseStatus.Label) : std::nullopt;
}
void NullResponseStatus::EncodeParam(pg::Params& p) const {
  EncodeNullable(p, ResponseStatus, Valid);
}

}  // namespace kestrova::database
