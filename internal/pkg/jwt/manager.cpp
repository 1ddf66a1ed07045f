/*
 * Issues signed tokens and checks those presented. Issuing fills a Claims from the clock, writes
 * it as JSON, joins it to the fixed header and signs that text with the HS256 key. Checking runs
 * in a set order: split at the dots, decode header and claims, choose the key by the header's
 * "alg", compare signatures, then test the dates. The order decides which error a token with
 * several defects gets, and the claims count as unproven until the signature has matched. After
 * construction the methods only read the members.
 */
#include "internal/pkg/jwt/manager.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/pkg/jwt/base64url.hpp"
#include "internal/platform/json/writer.hpp"

namespace kestrova::jwt {

namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::system_clock;

// base64url of {"alg":"HS256","typ":"JWT"}, the header of every token issued.
constexpr std::string_view kEncodedHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Every method the token machinery knows; only the HMAC ones verify here.
constexpr std::array<std::string_view, 14> kKnownMethods{
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// Matches exactly, letter case included. Being known is not being accepted: "RS256" passes here
// and is refused later as unexpected, while "hs256" fails here as unavailable.
bool IsKnownMethod(std::string_view alg) {
  for (std::string_view method : kKnownMethods) {
    if (method == alg) {
      return true;
    }
  }
  return false;
}

std::unexpected<Error> Malformed(std::string_view reason) {
  return Fail("token is malformed: " + std::string(reason));
}

// now + lifetime, cut down to the whole second, without overflowing the
// nanosecond clock for lifetimes of centuries.
NumericDate SecondsAfter(system_clock::time_point now, std::chrono::nanoseconds lifetime) {
  // Seconds and remainders are added apart. Flooring keeps both remainders in [0, 1) even for a
  // negative lifetime, so the carry is at most one second. For now 10.7 s and lifetime 1.6 s: 10 +
  // 1, and 0.7 + 0.6 carries 1, giving 12, the floor of 12.3.
  auto nowSeconds = floor<seconds>(now);
  auto nowRest = now - nowSeconds;
  auto lifetimeSeconds = floor<seconds>(lifetime);
  auto lifetimeRest = lifetime - lifetimeSeconds;
  auto carry = nowRest + lifetimeRest >= seconds(1) ? seconds(1) : seconds(0);
  return NumericDate(nowSeconds.time_since_epoch() + lifetimeSeconds + carry);
}

}  // namespace

namespace {

// OpenSSL sets itself up on first use. Done here, while the service is being
// built, that is on the starting thread rather than on whichever worker
// first asks for random bytes: the set-up then stays with the process and is
// released at exit, not left with a pool thread.
bool InitOpenSSL() {
  return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace

Manager::Manager(std::string secretKey, std::chrono::nanoseconds accessTokenDuration,
                 std::chrono::nanoseconds refreshTokenDuration, Clock clock)
    : accessTokenDuration_(accessTokenDuration),
      refreshTokenDuration_(refreshTokenDuration),
      clock_(std::move(clock)),
      hs256_(detail::HmacHash::SHA256, secretKey),
      hs384_(detail::HmacHash::SHA384, secretKey),
      hs512_(detail::HmacHash::SHA512, secretKey) {
  // A static local is initialised once per process, under a lock, however many managers are made.
  static const bool initialised = InitOpenSSL();
  (void)initialised;
  // The member initialisers have already derived the three keys, so the plain secret is no longer
  // needed. Wiping must stay after them.
  OPENSSL_cleanse(secretKey.data(), secretKey.size());
}

Manager NewManager(std::string secretKey, std::chrono::nanoseconds accessTokenDuration,
                   std::chrono::nanoseconds refreshTokenDuration) {
  return Manager(std::move(secretKey), accessTokenDuration, refreshTokenDuration,
                 [] { return system_clock::now(); });
}

Result<std::string> Manager::GenerateAccessToken(std::int64_t userID,
                                                 std::string_view email) const {
  // An empty jti makes WriteJSON leave out "jti", so only refresh tokens carry one.
  return generateToken(userID, email, accessTokenDuration_, std::string());
}

Result<std::string> Manager::GenerateRefreshToken(std::int64_t userID,
                                                  std::string_view email) const {
  auto jti = generateJTI();
  if (!jti) {
    return Wrap("failed to generate jti", std::move(jti.error()));
  }
  return generateToken(userID, email, refreshTokenDuration_, std::move(*jti));
}

Result<std::string> Manager::generateJTI() const {
  unsigned char bytes[16];
  // Only a return of 1 means the bytes were filled; on any other result they must not be used.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail("crypto/rand: the random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string jti(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High half first, so byte 0xA7 becomes "a7".
    jti[2 * i] = kHex[bytes[i] >> 4];
    jti[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return jti;
}

Result<std::string> Manager::generateToken(std::int64_t userID, std::string_view email,
                                           std::chrono::nanoseconds lifetime,
                                           std::string jti) const {
  Claims claims;
  claims.UserID = userID;
  claims.Email = email;
  claims.ExpiresAt = SecondsAfter(clock_(), lifetime);
  claims.IssuedAt = floor<seconds>(clock_());
  // Cut down like the "now" of the check, so a token is usable at once: issued at 10.7 it gets nbf
  // 10, and the check at 10.8 also sees 10.
  claims.NotBefore = floor<seconds>(clock_());
  claims.ID = std::move(jti);

  std::string payload;
  json::Writer writer(payload);
  claims.WriteJSON(writer);
  if (writer.Failed()) {
    return Fail("json: unsupported value");
  }
  std::string token;
  // Room for the header, a dot, the encoded payload, a dot and the signature, whose 32 bytes
  // encode to (32 * 4 + 2) / 3 = 43 characters.
  token.reserve(kEncodedHeader.size() + 1 + (payload.size() * 4 + 2) / 3 + 1 + 43);
  token.append(kEncodedHeader).append(".").append(detail::EncodeBase64URL(payload));
  // Signed while token holds just header, dot and payload; the second dot is not part of the
  // signed text.
  const detail::Mac signature = hs256_.Sign(token);
  token.append(".").append(detail::EncodeBase64URL(signature.View()));
  return token;
}

Result<Claims> Manager::ValidateToken(std::string_view token) const {
  auto claims = parseToken(token);
  if (!claims) {
    return Wrap("failed to parse token", std::move(claims.error()));
  }
  return claims;
}

Result<Claims> Manager::parseToken(std::string_view token) const {
  // Exactly two dots are required. Without a first one the second search is skipped, as npos + 1
  // would wrap to 0 and restart at the beginning. Empty segments pass this test and are left to
  // the decoders: an empty header fails as JSON.
  std::size_t firstDot = token.find('.');
  std::size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  // The signature is checked over the text as received, not over a re-encoding, which could differ
  // in spacing or key order. These views point into token.
  std::string_view signingInput = token.substr(0, secondDot);
  std::string_view encodedHeader = token.substr(0, firstDot);
  std::string_view encodedPayload = token.substr(firstDot + 1, secondDot - firstDot - 1);
  std::string_view encodedSignature = token.substr(secondDot + 1);

  // Tokens of a usual size decode on the stack.
  detail::DecodedBase64URL<256> header;
  if (!header.Decode(encodedHeader)) {
    return Malformed("could not base64 decode header");
  }
  // Must outlive headerJSON, and so also alg and method, which point into its memory.
  std::array<unsigned char, 1024> buffer;
  boost::json::monotonic_resource memory(buffer.data(), buffer.size());
  boost::system::error_code ec;
  boost::json::value headerJSON = boost::json::parse(header.Bytes(), ec, &memory);
  if (ec || !headerJSON.is_object()) {
    return Malformed("could not JSON decode header");
  }
  detail::DecodedBase64URL<1024> payload;
  if (!payload.Decode(encodedPayload)) {
    return Malformed("could not base64 decode claim");
  }
  // Nothing may act on these values before the signature comparison below succeeds.
  auto claims = detail::DecodeClaims(payload.Bytes());
  if (!claims) {
    return Wrap("token is malformed", std::move(claims.error()));
  }

  const boost::json::value* alg = headerJSON.get_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string() ||
      !IsKnownMethod(std::string_view(alg->get_string().data(), alg->get_string().size()))) {
    return Fail("token is unverifiable: signing method (alg) is unavailable");
  }
  std::string_view method(alg->get_string().data(), alg->get_string().size());

  // Key selection: the secret serves the HMAC family only.
  const detail::HmacKey* key = nullptr;
  // The header's name only selects among keys built from the same secret. "none" and the
  // public-key methods end in the error branch, so no token gets through without a MAC.
  if (method == "HS256") {
    key = &hs256_;
  } else if (method == "HS384") {
    key = &hs384_;
  } else if (method == "HS512") {
    key = &hs512_;
  } else {
    return Fail("unexpected signing method: " + std::string(method));
  }

  detail::DecodedBase64URL<128> signature;
  if (!signature.Decode(encodedSignature)) {
    return Malformed("could not base64 decode signature");
  }
  const detail::Mac expected = key->Sign(signingInput);
  // The size test comes first because it keeps the comparison within both buffers; an HS256
  // signature must decode to 32 bytes. CRYPTO_memcmp takes the same time wherever the first
  // difference lies, so timing does not tell how much of a guess was right.
  if (signature.Bytes().size() != expected.size ||
      CRYPTO_memcmp(signature.Bytes().data(), expected.bytes.data(), expected.size) != 0) {
    return Fail("token signature is invalid: signature is invalid");
  }

  // Both dates are whole seconds, so comparing with the current second is
  // exact: exp must lie after now, nbf not after now.
  NumericDate now = floor<seconds>(clock_());
  // A token without "exp" does not expire. With exp 100 it passes at 99 and is refused at 100.
  if (claims->ExpiresAt && !(now < *claims->ExpiresAt)) {
    return Fail("token has invalid claims: token is expired");
  }
  // An absent "nbf" sets no start; with nbf 100 the token is accepted from 100 on. "iat" is
  // returned to the caller without a check.
  if (claims->NotBefore && now < *claims->NotBefore) {
    return Fail("token has invalid claims: token is not valid yet");
  }
  return claims;
}

}  // namespace kestrova::jwt
