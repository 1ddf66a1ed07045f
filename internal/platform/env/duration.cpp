#include "internal/platform/env/duration.hpp"

#include <array>
#include <cstdint>

namespace kestrova::env {

namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// "µs" is accepted with the micro sign (U+00B5) and with the Greek mu (U+03BC).
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},
    {"\xCE\xBCs", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

std::optional<std::uint64_t> UnitNanoseconds(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name) {
      return unit.nanoseconds;
    }
  }
  return std::nullopt;
}

// The leading [0-9]* of s; nullopt when the number exceeds 2^63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) {
      return std::nullopt;
    }
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) {
      return std::nullopt;
    }
  }
  s.remove_prefix(i);
  return x;
}

// The leading [0-9]* of a fraction: digits beyond 63 bits of precision are
// consumed but no longer counted.
struct Fraction {
  std::uint64_t digits = 0;
  double scale = 1;
};

Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) {
      continue;
    }
    if (f.digits > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = f.digits * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f.digits = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of end; returns the new start and v / 10^prec.
char* FormatFraction(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      *--end = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    *--end = '.';
  }
  return end;
}

char* FormatInt(char* end, std::uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) {
      return std::nullopt;
    }
    std::size_t before = s.size();
    auto whole = LeadingInt(s);
    if (!whole) {
      return std::nullopt;
    }
    bool hasWhole = before != s.size();
    bool hasFraction = false;
    Fraction fraction;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      fraction = LeadingFraction(s);
      hasFraction = before != s.size();
    }
    if (!hasWhole && !hasFraction) {
      return std::nullopt;  // no digits, as in ".s"
    }
    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !IsDigit(s[unitLength])) {
      ++unitLength;
    }
    auto unit = UnitNanoseconds(s.substr(0, unitLength));
    if (!unit) {
      return std::nullopt;  // a missing or unknown unit
    }
    s.remove_prefix(unitLength);
    std::uint64_t v = *whole;
    if (v > kMaxMagnitude / *unit) {
      return std::nullopt;
    }
    v *= *unit;
    if (fraction.digits > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(fraction.digits) *
                                      (static_cast<double>(*unit) / fraction.scale));
      if (v > kMaxMagnitude) {
        return std::nullopt;
      }
    }
    total += v;
    if (total > kMaxMagnitude) {
      return std::nullopt;
    }
  }
  if (negative) {
    // -2^63 is representable; the negation is done in unsigned arithmetic.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::uint64_t{0} - total));
  }
  if (total > kMaxMagnitude - 1) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buffer{};
  char* end = buffer.data() + buffer.size();
  char* w = end;
  std::int64_t count = d.count();
  bool negative = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) {
    u = std::uint64_t{0} - u;
  }
  if (u < 1'000'000'000) {
    // Under a second: the unit that makes the leading digit non-zero.
    *--w = 's';
    int prec = 0;
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    } else if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // the micro sign, U+00B5, in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) {
    *--w = '-';
  }
  return std::string(w, end);
}

}  // namespace kestrova::env
