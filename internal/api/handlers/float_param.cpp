#include "internal/api/handlers/float_param.hpp"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/platform/text/ascii.hpp"

namespace kestrova::handlers {

namespace {

using text::EqualFold;

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && text::HexValue(c) >= 0);
}

// The special texts: "inf" and "infinity" with an optional sign, and "nan"
// without one, in any letter case.
std::optional<double> special(std::string_view s) {
  bool negative = false;
  std::string_view word = s;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
    if (EqualFold(word, "inf") || EqualFold(word, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
  }
  if (EqualFold(word, "inf") || EqualFold(word, "infinity")) {
    return std::numeric_limits<double>::infinity();
  }
  if (EqualFold(word, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

// An underscore must sit between two digits, or between the "0x" prefix and a
// digit.
bool underscoresOK(std::string_view s, bool hex) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  if (hex) {
    i = 2;
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i], hex)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Checks the syntax and copies s without its underscores into out.
bool wellFormed(std::string_view s, std::string& out) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && text::AsciiLower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) {
        return false;
      }
      sawDot = true;
    } else if (isDigit(c, hex)) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) {
    return false;
  }
  const char exponentChar = hex ? 'p' : 'e';
  if (i < s.size() && text::AsciiLower(s[i]) == exponentChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    bool exponentDigits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        exponentDigits = true;
      }
    }
    if (!exponentDigits) {
      return false;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) {
    return false;
  }
  if (underscores && !underscoresOK(s, hex)) {
    return false;
  }
  out.clear();
  for (char c : s) {
    if (c != '_') {
      out.push_back(c);
    }
  }
  return true;
}

// strtod in the "C" locale, whatever the process's locale says about the point.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::optional<double> parseFloat64(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  if (auto value = special(s)) {
    return value;
  }
  std::string text;
  if (!wellFormed(s, text)) {
    return std::nullopt;
  }
  // The text is checked, so strtod's own leniencies (blanks, "nan(...)") never apply.
  errno = 0;
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size()) {
    return std::nullopt;
  }
  if (errno == ERANGE && std::isinf(value)) {
    return std::nullopt;  // beyond the 64-bit range
  }
  return value;  // an underflow gives 0 or a subnormal value, which stands
}

}  // namespace kestrova::handlers
