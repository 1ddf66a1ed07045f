// base64url without padding (RFC 4648 section 5), as tokens carry it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::jwt::detail {

std::string EncodeBase64URL(std::string_view bytes);

// Strict: refuses padding, bytes outside the alphabet, a length that no
// encoding has, and unused trailing bits that are not zero, so that every
// byte sequence has exactly one accepted text.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// The most bytes a text of textSize characters decodes to.
constexpr std::size_t MaxDecodedSize(std::size_t textSize) {
  return textSize / 4 * 3 + 2;
}

// As above, into out, which has room for MaxDecodedSize(text.size()) bytes:
// the number of bytes written, nullopt when text is refused.
std::optional<std::size_t> DecodeBase64URL(std::string_view text, char* out);

// Decoded bytes kept in place when they fit in N bytes and on the heap
// otherwise, so that the usual short texts cost no allocation.
template <std::size_t N>
class DecodedBase64URL {
 public:
  DecodedBase64URL() = default;
  DecodedBase64URL(const DecodedBase64URL&) = delete;
  DecodedBase64URL& operator=(const DecodedBase64URL&) = delete;

  // False when text is refused.
  bool Decode(std::string_view text) {
    char* out = local_.data();
    if (MaxDecodedSize(text.size()) > N) {
      heap_.resize(MaxDecodedSize(text.size()));
      out = heap_.data();
    }
    auto size = DecodeBase64URL(text, out);
    if (!size) {
      return false;
    }
    bytes_ = std::string_view(out, *size);
    return true;
  }

  std::string_view Bytes() const { return bytes_; }

 private:
  std::array<char, N> local_;
  std::string heap_;
  std::string_view bytes_;
};

}  // namespace kestrova::jwt::detail
