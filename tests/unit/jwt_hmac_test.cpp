/*
 * Checks HmacKey against a known answer and against OpenSSL's one-shot HMAC. Reference computes
 * the expected bytes without touching the class under test, and Hex makes both sides printable
 * when they differ. One key object signs many messages in sequence, and later from several threads
 * at once, so state left behind by one Sign call would show up as a wrong MAC.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/jwt/hmac.hpp"

namespace kestrova::jwt::detail {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would shift to a negative
  // index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// OpenSSL's own one-shot HMAC, as the reference.
std::string Reference(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

TEST(HmacKey, MatchesThePublishedVector) {
  HmacKey key(HmacHash::SHA256, "Jefe");
  EXPECT_EQ(Hex(key.Sign("what do ya want for nothing?").View()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Keys around each block size (64 bytes for SHA-256, 128 for the others:
// longer keys are hashed first), messages around a block as well, and the
// key used many times over, since it is only hashed once.
TEST(HmacKey, MatchesOpenSSLForEveryKeyAndMessageLength) {
  const std::pair<HmacHash, const EVP_MD*> hashes[] = {
      {HmacHash::SHA256, EVP_sha256()},
      {HmacHash::SHA384, EVP_sha384()},
      {HmacHash::SHA512, EVP_sha512()},
  };
  const std::size_t keyLengths[] = {0, 1, 32, 63, 64, 65, 127, 128, 129, 300};
  // 55 and 56 straddle the point where SHA-256's padding needs another block; 111 and 112 do the
  // same for the 128-byte block hashes.
  const std::size_t dataLengths[] = {0, 1, 55, 56, 64, 111, 112, 128, 1000};
  for (const auto& [hash, md] : hashes) {
    for (std::size_t keyLength : keyLengths) {
      std::string secret(keyLength, '\0');
      for (std::size_t i = 0; i < keyLength; ++i) {
        // Varying bytes expose a key that is cut or read in the wrong order, which a repeated
        // character could hide.
        secret[i] = static_cast<char>(i * 7 + 1);
      }
      HmacKey key(hash, secret);
      for (std::size_t dataLength : dataLengths) {
        SCOPED_TRACE(std::string(EVP_MD_get0_name(md)) + " key " + std::to_string(keyLength) +
                     " data " + std::to_string(dataLength));
        std::string data(dataLength, 'x');
        Mac mac = key.Sign(data);
        EXPECT_EQ(mac.size, static_cast<std::size_t>(EVP_MD_get_size(md)));
        EXPECT_EQ(Hex(mac.View()), Hex(Reference(md, secret, data)));
      }
    }
  }
}

TEST(HmacKey, SignsFromManyThreadsAtOnce) {
  const HmacKey key(HmacHash::SHA256, "shared-secret");
  const std::string expected = Reference(EVP_sha256(), "shared-secret", "payload");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        mismatches[t] += key.Sign("payload").View() != expected;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kestrova::jwt::detail
