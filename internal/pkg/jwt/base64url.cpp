/*
 * Turns bytes into base64url text and back, with one alphabet string behind both directions: the
 * encoder indexes it, and a reverse table built from it at compile time serves the decoder. The
 * decoder that returns a string sizes its buffer by the upper bound, lets the pointer version fill
 * it, then trims it to the count that came back.
 */
#include "internal/pkg/jwt/base64url.hpp"

#include <array>
#include <cstdint>

namespace kestrova::jwt::detail {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by unsigned byte value. The elements are signed so that -1 can mark a byte outside the
// alphabet.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = byte(i) << 16;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
  } else if (rest == 2) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
  }
  return out;
}

std::optional<std::size_t> DecodeBase64URL(std::string_view text, char* out) {
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::size_t size = 0;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    std::int8_t v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    // Old bits are not cleared, since only the low count bits are still pending. "QQ" is 16, 16:
    // 1040 with 12 bits, which yields byte 65 and leaves four zero bits.
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[size++] = static_cast<char>(bits >> count & 0xFF);
    }
  }
  // The 2 or 4 bits left over belong to no byte and must be zero.
  if ((bits & ((1u << count) - 1)) != 0) {
    return std::nullopt;
  }
  return size;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  std::string out(MaxDecodedSize(text.size()), '\0');
  auto size = DecodeBase64URL(text, out.data());
  if (!size) {
    return std::nullopt;
  }
  out.resize(*size);
  return out;
}

}  // namespace kestrova::jwt::detail
