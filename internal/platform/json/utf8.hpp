// UTF-8 decoding with the strict rules the JSON layer shares: overlong forms,
// surrogates and code points above U+10FFFF are invalid, and an invalid
// sequence is rejected one byte at a time, so each bad byte is replaced once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::json::detail {

// The length of the valid UTF-8 sequence at s[i], or 0 when s[i] does not
// start one. s[i] must be a byte >= 0x80.
inline std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // shorter forms are overlong
    } else if (lead == 0xED) {
      high = 0x9F;  // U+D800..U+DFFF are surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;  // beyond U+10FFFF
    }
  } else {
    return 0;
  }
  if (i + length > s.size()) {
    return 0;
  }
  if (byte(i + 1) < low || byte(i + 1) > high) {
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// True when s holds only valid UTF-8.
inline bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// Appends s to out with every byte that is not valid UTF-8 replaced by U+FFFD.
inline void AppendReplacingInvalidUTF8(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = ValidSequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(start, i - start));
    out.append("\xEF\xBF\xBD");
    start = ++i;
  }
  out.append(s.substr(start));
}

}  // namespace kestrova::json::detail
