#include "internal/pkg/password/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <optional>

namespace kestrova::password {

namespace {

// bcrypt keys on at most 72 bytes of the password.
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kSaltLength = 22;
constexpr std::size_t kHashLength = 31;
constexpr std::size_t kMinStoredLength = 59;  // "$2$" + "cc$" + salt + hash
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

using HashText = std::array<char, kHashLength>;

bool IsBcryptBase64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// libxcrypt takes the password as a C string, so a NUL byte would end it
// early and the hash would stand for a shorter password than the one given.
bool HasNulInKey(std::string_view password) {
  std::size_t keyed = std::min(password.size(), kMaxPasswordBytes);
  return std::memchr(password.data(), '\0', keyed) != nullptr;
}

// The 31 hash characters of bcrypt over the first 72 bytes of password with
// the given "$2b$cc$" + salt setting. "$2b$" everywhere: libxcrypt's "$2a$"
// adds a countermeasure for some 8-bit passwords that other bcrypt
// implementations do not apply, so "$2a$" texts made elsewhere would not match.
std::optional<HashText> Compute(std::string_view password, const char* setting) {
  thread_local crypt_data data;
  std::array<char, kMaxPasswordBytes + 1> phrase{};
  std::size_t keyed = std::min(password.size(), kMaxPasswordBytes);
  std::memcpy(phrase.data(), password.data(), keyed);
  const char* out = crypt_rn(phrase.data(), setting, &data, sizeof data);
  std::optional<HashText> hash;
  if (out != nullptr && out[0] == '$' && std::strlen(out) == 7 + kSaltLength + kHashLength) {
    hash.emplace();
    std::memcpy(hash->data(), out + 7 + kSaltLength, kHashLength);
  }
  OPENSSL_cleanse(phrase.data(), phrase.size());
  OPENSSL_cleanse(&data, sizeof data);
  return hash;
}

std::unexpected<Error> HashFailure(std::string reason) {
  return Wrap("failed to hash password", Error(std::move(reason)));
}

}  // namespace

Result<std::string> Hash(std::string_view password) {
  if (password.empty()) {
    return Fail("password cannot be empty");
  }
  if (password.size() > kMaxPasswordBytes) {
    return HashFailure("bcrypt: password length exceeds 72 bytes");
  }
  if (HasNulInKey(password)) {
    return HashFailure("bcrypt: password contains a NUL byte");
  }
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    return HashFailure("crypto/rand: the random source failed");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", DefaultCost, reinterpret_cast<const char*>(random), sizeof random,
                       setting, sizeof setting) == nullptr) {
    return HashFailure("bcrypt: salt generation failed");
  }
  auto hash = Compute(password, setting);
  if (!hash) {
    return HashFailure("bcrypt: hashing failed");
  }
  // Stored hashes carry version "2a", the name most bcrypt readers expect.
  std::string text(setting, 7 + kSaltLength);
  text[2] = 'a';
  text.append(hash->data(), hash->size());
  return text;
}

bool Verify(std::string_view hashedPassword, std::string_view password) {
  std::string_view s = hashedPassword;
  if (s.size() < kMinStoredLength || s[0] != '$' || s[1] != '2') {
    return false;
  }
  std::size_t pos = 2;
  if (s[pos] != '$') {
    bool letter = (s[pos] >= 'a' && s[pos] <= 'z') || (s[pos] >= 'A' && s[pos] <= 'Z');
    if (!letter) {
      return false;
    }
    ++pos;
  }
  if (s.size() < pos + 4 + kSaltLength + kHashLength || s[pos] != '$' || s[pos + 3] != '$') {
    return false;
  }
  char tens = s[pos + 1];
  char ones = s[pos + 2];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') {
    return false;
  }
  int cost = (tens - '0') * 10 + (ones - '0');
  if (cost < kMinCost || cost > kMaxCost) {
    return false;
  }
  std::string_view salt = s.substr(pos + 4, kSaltLength);
  std::string_view storedHash = s.substr(pos + 4 + kSaltLength);
  for (char c : salt) {
    if (!IsBcryptBase64(c)) {
      return false;
    }
  }
  if (storedHash.size() != kHashLength || HasNulInKey(password)) {
    return false;
  }
  char setting[7 + kSaltLength + 1] = {'$', '2', 'b', '$', tens, ones, '$'};
  std::memcpy(setting + 7, salt.data(), kSaltLength);
  setting[7 + kSaltLength] = '\0';
  auto hash = Compute(password, setting);
  return hash && CRYPTO_memcmp(hash->data(), storedHash.data(), kHashLength) == 0;
}

bool IsValid(std::string_view password) {
  return password.size() >= 8;
}

}  // namespace kestrova::password
