#include "internal/service/account_token.hpp"

#include <openssl/rand.h>

#include <array>

#include "internal/pkg/jwt/base64url.hpp"

namespace kestrova::service {

namespace {

constexpr std::size_t kTokenBytes = 32;
// ceil(32 * 8 / 6) characters, unpadded.
constexpr std::size_t kTokenTextSize = 43;

}  // namespace

Result<std::string> NewAccountToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("failed to generate token: no random bytes");
  }
  return jwt::detail::EncodeBase64URL(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool IsWellFormedAccountToken(std::string_view text) {
  if (text.size() != kTokenTextSize) {
    return false;
  }
  std::array<char, jwt::detail::MaxDecodedSize(kTokenTextSize)> out{};
  auto size = jwt::detail::DecodeBase64URL(text, out.data());
  return size && *size == kTokenBytes;
}

}  // namespace kestrova::service
