// Reading a double from text: std::from_chars (general format), or, with a
// standard library that lacks it for floating point (libc++ before 20, which
// the clang fuzzing build links), strtod_l in the "C" locale held to the same
// contract: no leading blanks or "+", no "0x" prefix, and an out-of-range
// result leaves value unchanged and reports std::errc::result_out_of_range.
#pragma once

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kestrova {

namespace detail {

inline std::from_chars_result StrtodFromChars(const char* first, const char* last, double& value) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* digits = first != last && *first == '-' ? first + 1 : first;
  if (digits == last || *digits == ' ' || *digits == '\t' || *digits == '\n' || *digits == '\r' ||
      *digits == '\f' || *digits == '\v' || *digits == '+' || *digits == '-') {
    return {first, std::errc::invalid_argument};
  }
  if (last - digits >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    value = digits == first ? 0.0 : -0.0;  // general format reads the "0" only
    return {digits + 1, std::errc()};
  }
  const std::string text(first, last);
  char* end = nullptr;
  errno = 0;
  const double parsed = strtod_l(text.c_str(), &end, cLocale);
  const char* ptr = first + (end - text.c_str());
  if (ptr == first) {
    return {first, std::errc::invalid_argument};
  }
  // strtod reports a subnormal result as a range error too; from_chars only
  // an overflow or an underflow to zero.
  if (errno == ERANGE && (parsed == 0 || std::isinf(parsed))) {
    return {ptr, std::errc::result_out_of_range};
  }
  value = parsed;
  return {ptr, std::errc()};
}

}  // namespace detail

inline std::from_chars_result FromChars(const char* first, const char* last, double& value) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
  return detail::StrtodFromChars(first, last, value);
#else
  return std::from_chars(first, last, value);
#endif
}

}  // namespace kestrova
