/*
 * Exercises the token manager from both ends: tokens it generates are taken apart and compared
 * with exact text, and tokens built by hand are given to ValidateToken. Sign makes those by hand
 * with OpenSSL's HMAC, so an error in the manager's signing can't cancel out in its own checking.
 * Most tests use the ManagerTest fixture, whose manager reads the time from a member the test
 * sets, which makes expiry and token text repeatable. Refusals are compared by their full message,
 * so the wording of errors is part of what is held fixed.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <regex>
#include <string>

#include "internal/pkg/jwt/base64url.hpp"
#include "internal/pkg/jwt/manager.hpp"

namespace kestrova::jwt {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr const char* kSecret = "test-secret";
// A whole number of seconds. The fixture's clock adds 750 ms to it, so rounding and cutting down
// give different dates.
constexpr std::int64_t kNow = 1700000000;

std::string Decode(std::string_view segment) {
  auto bytes = detail::DecodeBase64URL(segment);
  // The marker lets a bad segment fail the caller's comparison with readable output, instead of
  // dereferencing an empty optional.
  return bytes ? *bytes : "<not base64url>";
}

std::vector<std::string> Segments(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept, and a token with n dots gives n + 1 parts, so the callers can count
  // segments.
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

// A compact token over the given header and payload texts, signed with
// OpenSSL's one-shot HMAC, independently of the manager.
std::string Sign(const std::string& header, const std::string& payload,
                 const EVP_MD* md = EVP_sha256(), std::string_view secret = kSecret) {
  // The signature covers the encoded segments and the dot between them, not the JSON texts. The
  // algorithm named in the header plays no part here, so a test can make header and signature
  // disagree through md.
  std::string input = detail::EncodeBase64URL(header) + "." + detail::EncodeBase64URL(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + detail::EncodeBase64URL(std::string(reinterpret_cast<char*>(mac), length));
}

// Also the exact header the manager writes: the layout test compares whole tokens, so member order
// and the lack of blanks matter.
const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

std::string Payload(std::int64_t exp, std::int64_t nbf, std::int64_t iat) {
  return R"({"user_id":42,"email":"ann@example.com","exp":)" + std::to_string(exp) + R"(,"nbf":)" +
         std::to_string(nbf) + R"(,"iat":)" + std::to_string(iat) + "}";
}

// The manager on a clock the test sets, with the default lifetimes.
class ManagerTest : public ::testing::Test {
 protected:
  void SetAt(system_clock::time_point t) { now_ = t; }
  static system_clock::time_point At(std::int64_t seconds, std::chrono::nanoseconds extra = {}) {
    // The nanoseconds are converted to the system clock's own tick, which cuts off whatever a
    // coarser clock can't hold.
    return system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::duration_cast<system_clock::duration>(extra);
  }

  // Declared ahead of manager_ so that it is already set when the manager is built; members are
  // initialized in declaration order.
  system_clock::time_point now_ = At(kNow, 750ms);
  // The lambda captures the fixture and reads now_ on each call, so SetAt takes effect on the
  // existing manager. The lifetimes are 900 s for access tokens and 604,800 s for refresh tokens.
  Manager manager_{kSecret, 15min, 168h, [this] { return now_; }};
};

TEST_F(ManagerTest, AccessTokenLayoutIsExact) {
  auto token = manager_.GenerateAccessToken(42, "ann@example.com");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  auto parts = Segments(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Decode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  // The clock reads x.75 s: every date is cut down, not rounded.
  EXPECT_EQ(Decode(parts[1]), Payload(kNow + 900, kNow, kNow));
  // A SHA-256 MAC has 32 bytes, or 256 bits. At six bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(parts[2].size(), 43u);
  // Comparing the whole token also proves the signature, since the right side is signed by OpenSSL
  // with the same secret.
  EXPECT_EQ(*token, Sign(kHS256, Payload(kNow + 900, kNow, kNow)));
}

TEST_F(ManagerTest, RefreshTokenCarriesARandomJTI) {
  auto first = manager_.GenerateRefreshToken(42, "ann@example.com");
  auto second = manager_.GenerateRefreshToken(42, "ann@example.com");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The clock stands still and both calls get the same arguments, so the difference can only come
  // from the random identifier.
  EXPECT_NE(*first, *second);

  std::string payload = Decode(Segments(*first)[1]);
  std::string prefix = Payload(kNow + 604800, kNow, kNow);
  prefix.pop_back();  // the closing brace: "jti" follows "iat"
  // rfind with position 0 looks only at the start, which makes this a prefix check. It must hold
  // before substr below cuts the prefix off.
  ASSERT_EQ(payload.rfind(prefix, 0), 0u) << payload;
  EXPECT_TRUE(
      std::regex_match(payload.substr(prefix.size()), std::regex(R"re(,"jti":"[0-9a-f]{32}"\})re")))
      << payload;

  auto claims = manager_.ValidateToken(*first);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->UserID, 42);
  // 32 hexadecimal digits, as the pattern above requires; here they are read back through
  // validation.
  EXPECT_EQ(claims->ID.size(), 32u);
  EXPECT_EQ(claims->ExpiresAt, NumericDate(std::chrono::seconds(kNow + 604800)));
}

TEST_F(ManagerTest, AccessTokensOfOneSecondAreIdentical) {
  auto first = manager_.GenerateAccessToken(7, "a@b.c");
  // Moves from .750 to .999 within the same second. Dates hold whole seconds and an access token
  // has no random part, so the text can't change until the next second.
  SetAt(At(kNow, 999ms));
  auto second = manager_.GenerateAccessToken(7, "a@b.c");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  SetAt(At(kNow + 1));
  EXPECT_NE(*manager_.GenerateAccessToken(7, "a@b.c"), *first);
}

TEST_F(ManagerTest, EmailIsEscapedInThePayload) {
  auto token = manager_.GenerateAccessToken(-1, "\"<x>\"@example.com");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(Decode(Segments(*token)[1]),
            R"({"user_id":-1,"email":"\"\u003cx\u003e\"@example.com","exp":1700000900,)"
            R"("nbf":1700000000,"iat":1700000000})");
  auto claims = manager_.ValidateToken(*token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->Email, "\"<x>\"@example.com");
  EXPECT_EQ(claims->UserID, -1);
}

TEST_F(ManagerTest, ValidatesItsOwnTokens) {
  auto token = manager_.GenerateAccessToken(42, "ann@example.com");
  ASSERT_TRUE(token.has_value());
  auto claims = manager_.ValidateToken(*token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->UserID, 42);
  EXPECT_EQ(claims->Email, "ann@example.com");
  EXPECT_EQ(claims->IssuedAt, NumericDate(std::chrono::seconds(kNow)));
  EXPECT_EQ(claims->NotBefore, NumericDate(std::chrono::seconds(kNow)));
  // An access token has no "jti", and the absent claim reads as an empty string, not as an error.
  EXPECT_TRUE(claims->ID.empty());
  EXPECT_TRUE(claims->Audience.empty());
}

TEST(Manager, AcceptsAWellKnownHS256Token) {
  // The widely published example token signed with "your-256-bit-secret".
  Manager manager = NewManager("your-256-bit-secret", 15min, 168h);
  auto claims = manager.ValidateToken(
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwi"
      "aWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->Subject, "1234567890");
  EXPECT_EQ(claims->IssuedAt, NumericDate(std::chrono::seconds(1516239022)));
  // A missing date stays unset instead of becoming zero, which would read as 1970 and count as
  // expired.
  EXPECT_FALSE(claims->ExpiresAt.has_value());
  EXPECT_EQ(manager.GetAccessTokenDuration(), 15min);
  EXPECT_EQ(manager.GetRefreshTokenDuration(), 168h);
}

struct Refusal {
  const char* name;
  std::string token;
  std::string message;
};

// Most rows are correctly signed, so that the intended defect, not a bad signature, causes the
// refusal. Known but disallowed algorithms get a message naming them, while unknown, missing or
// non-text ones share the "unavailable" message. Algorithm names are matched with their case:
// "hs256" is unknown, although claim keys are accepted in other case further down.
TEST_F(ManagerTest, RefusesBadTokens) {
  const std::string valid = Payload(kNow + 900, kNow, kNow);
  const std::string unavailable =
      "failed to parse token: token is unverifiable: signing method (alg) is unavailable";
  const std::string badSignature =
      "failed to parse token: token signature is invalid: signature is invalid";
  // The base for the rows that damage a finished token. Appending 200 letters "A" gives a
  // 243-character signature that still decodes, to 182 bytes, and so fails as a wrong signature;
  // one "*" more makes it malformed instead.
  std::string good = Sign(kHS256, valid);
  // The time rows work against a clock at kNow + 0.75 s. An "exp" of 1700000000.9 lies ahead of
  // that, yet the token is expired, which shows that the fraction is dropped before comparing. An
  // "nbf" of kNow + 1 is still 0.25 s away and is refused.
  const Refusal cases[] = {
      {"alg none", Sign(R"({"alg":"none","typ":"JWT"})", valid),
       "failed to parse token: unexpected signing method: none"},
      {"alg RS256", Sign(R"({"alg":"RS256","typ":"JWT"})", valid),
       "failed to parse token: unexpected signing method: RS256"},
      {"alg ES256", Sign(R"({"alg":"ES256"})", valid),
       "failed to parse token: unexpected signing method: ES256"},
      {"alg EdDSA", Sign(R"({"alg":"EdDSA"})", valid),
       "failed to parse token: unexpected signing method: EdDSA"},
      {"unknown alg", Sign(R"({"alg":"HS257","typ":"JWT"})", valid), unavailable},
      {"alg in other case", Sign(R"({"alg":"hs256"})", valid), unavailable},
      {"alg missing", Sign(R"({"typ":"JWT"})", valid), unavailable},
      {"alg not a text", Sign(R"({"alg":256})", valid), unavailable},
      {"other secret", Sign(kHS256, valid, EVP_sha256(), "other-secret"), badSignature},
      {"HS384 header, HS256 signature", Sign(R"({"alg":"HS384"})", valid, EVP_sha256()),
       badSignature},
      {"no signature", good.substr(0, good.rfind('.') + 1), badSignature},
      {"padded signature", good + "=",
       "failed to parse token: token is malformed: could not base64 decode signature"},
      {"signature beyond any MAC's size", good + std::string(200, 'A'), badSignature},
      {"long signature with a byte outside the alphabet", good + std::string(200, 'A') + "*",
       "failed to parse token: token is malformed: could not base64 decode signature"},
      {"two segments", good.substr(0, good.rfind('.')),
       "failed to parse token: token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "failed to parse token: token is malformed: token contains an invalid number of segments"},
      {"empty", "",
       "failed to parse token: token is malformed: token contains an invalid number of segments"},
      {"header not JSON", Sign("{alg:HS256}", valid),
       "failed to parse token: token is malformed: could not JSON decode header"},
      {"header not an object", Sign(R"(["HS256"])", valid),
       "failed to parse token: token is malformed: could not JSON decode header"},
      {"payload not an object", Sign(kHS256, "[1]"),
       "failed to parse token: token is malformed: could not JSON decode claims"},
      {"user_id a text", Sign(kHS256, R"({"user_id":"42"})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"user_id\""},
      {"user_id a fraction", Sign(kHS256, R"({"user_id":4.2})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"user_id\""},
      {"user_id an exponent", Sign(kHS256, R"({"user_id":1e2})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"user_id\""},
      {"user_id beyond 64 bits", Sign(kHS256, R"({"user_id":9223372036854775808})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"user_id\""},
      {"email a number", Sign(kHS256, R"({"user_id":1,"email":5})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"email\""},
      {"exp a text", Sign(kHS256, R"({"exp":"1700000900"})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"exp\""},
      {"exp out of range", Sign(kHS256, R"({"exp":1e300})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"exp\""},
      {"aud with a number", Sign(kHS256, R"({"aud":["a",1]})"),
       "failed to parse token: token is malformed: could not JSON decode claim \"aud\""},
      {"expired at its exp second", Sign(kHS256, Payload(kNow, kNow - 900, kNow - 900)),
       "failed to parse token: token has invalid claims: token is expired"},
      {"expired with a fractional exp", Sign(kHS256, R"({"exp":1700000000.9})"),
       "failed to parse token: token has invalid claims: token is expired"},
      {"nbf one second ahead", Sign(kHS256, Payload(kNow + 900, kNow + 1, kNow)),
       "failed to parse token: token has invalid claims: token is not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = manager_.ValidateToken(c.token);
    // Stops before error() is called on a result that holds claims, which has no error to give.
    ASSERT_FALSE(claims.has_value());
    EXPECT_EQ(claims.error().message(), c.message);
  }
}

// Replacing a dot with "A" joins two segments, so the count is wrong. In the signature's last
// character the two lowest bits are padding, since 43 characters carry 258 bits for a 256-bit MAC;
// a change there leaves the MAC bytes alone and is refused only because decoding insists that
// those bits are zero.
TEST_F(ManagerTest, RefusesEverySingleCharacterChange) {
  auto token = manager_.GenerateRefreshToken(42, "ann@example.com");
  ASSERT_TRUE(token.has_value());
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < token->size(); ++i) {
    std::string changed = *token;
    // The dot is not in the alphabet and gives npos. "_" is the last entry, so the remainder wraps
    // it round to "A".
    std::size_t at = kAlphabet.find(changed[i]);
    // The next letter of the alphabet flips the lowest bit, which in a
    // segment's last character may be a padding bit.
    changed[i] = at == std::string_view::npos ? 'A' : kAlphabet[(at + 1) % kAlphabet.size()];
    SCOPED_TRACE(changed);
    EXPECT_FALSE(manager_.ValidateToken(changed).has_value());
  }
}

struct Acceptance {
  const char* name;
  std::string token;
};

TEST_F(ManagerTest, AcceptsWithinTheValidityWindow) {
  // Every row carries user 42 and the same email, so one pair of checks after the loop's
  // validation serves them all. The fractional row depends on cutting down: "nbf" 1700000000.99 is
  // later than the clock's .75 but becomes 1700000000 and passes, while "exp" 1700000001.5 becomes
  // 1700000001, still ahead. A null date counts as absent, and an "iat" an hour ahead is not a
  // reason to refuse.
  const Acceptance cases[] = {
      {"HS384",
       Sign(R"({"alg":"HS384","typ":"JWT"})", Payload(kNow + 1, kNow, kNow), EVP_sha384())},
      {"HS512", Sign(R"({"alg":"HS512"})", Payload(kNow + 1, kNow, kNow), EVP_sha512())},
      {"exp one second ahead", Sign(kHS256, Payload(kNow + 1, kNow, kNow))},
      {"nbf is now", Sign(kHS256, Payload(kNow + 900, kNow, kNow))},
      {"iat in the future", Sign(kHS256, Payload(kNow + 900, kNow, kNow + 3600))},
      {"no time claims", Sign(kHS256, R"({"user_id":42,"email":"ann@example.com"})")},
      {"null dates", Sign(kHS256, R"({"user_id":42,"email":"ann@example.com","exp":null})")},
      {"fractional dates", Sign(kHS256, R"({"user_id":42,"email":"ann@example.com",)"
                                        R"("exp":1700000001.5,"nbf":1700000000.99})")},
      {"keys in other case", Sign(kHS256, R"({"USER_ID":42,"Email":"ann@example.com"})")},
      {"other header members",
       Sign(R"({"typ":"JWT","kid":"k1","alg":"HS256"})", Payload(kNow + 900, kNow, kNow))},
      // Beyond the sizes that decode in place.
      {"long header", Sign(R"({"alg":"HS256","kid":")" + std::string(400, 'k') + R"("})",
                           Payload(kNow + 900, kNow, kNow))},
      {"long payload", Sign(kHS256, R"({"user_id":42,"email":"ann@example.com","sub":")" +
                                        std::string(3000, 's') + R"("})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = manager_.ValidateToken(c.token);
    ASSERT_TRUE(claims.has_value()) << claims.error().message();
    EXPECT_EQ(claims->UserID, 42);
    EXPECT_EQ(claims->Email, "ann@example.com");
  }
}

TEST_F(ManagerTest, ExpiryIsExactToTheNanosecond) {
  std::string token = Sign(kHS256, Payload(kNow + 900, kNow, kNow));
  // One nanosecond before expiry, the last moment at which the token is accepted. The window
  // includes its "nbf" second and excludes its "exp" second.
  SetAt(At(kNow + 899, 999999999ns));
  EXPECT_TRUE(manager_.ValidateToken(token).has_value());
  SetAt(At(kNow + 900));
  EXPECT_FALSE(manager_.ValidateToken(token).has_value());
  // One nanosecond short of kNow. Rounding the clock to the nearest second would let this token
  // through.
  SetAt(At(kNow - 1, 999999999ns));
  EXPECT_FALSE(manager_.ValidateToken(token).has_value());  // before nbf
}

TEST_F(ManagerTest, ReadsTheRegisteredClaims) {
  auto claims = manager_.ValidateToken(Sign(
      kHS256, R"({"user_id":1,"email":"e","iss":"kestrova","sub":"s","aud":"app","jti":"j"})"));
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->Issuer, "kestrova");
  EXPECT_EQ(claims->Subject, "s");
  // A single text for "aud" becomes a list of one, so callers see the same type as for an array.
  EXPECT_EQ(claims->Audience, std::vector<std::string>{"app"});
  EXPECT_EQ(claims->ID, "j");

  // This payload has neither "user_id" nor "email" and still validates: ValidateToken doesn't
  // require them, and a caller that needs a user has to check for itself.
  auto list = manager_.ValidateToken(Sign(kHS256, R"({"aud":["a","b"]})"));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->Audience, (std::vector<std::string>{"a", "b"}));
}

TEST(Manager, LongLifetimesDoNotOverflow) {
  auto at = system_clock::time_point(std::chrono::seconds(kNow));
  // The longest lifetime is about 9,223,372,036.85 s. Added to kNow as 64-bit nanoseconds it would
  // overflow and wrap to a date in the past, so the sum has to be formed in a wider range or a
  // coarser unit.
  Manager manager(kSecret, std::chrono::nanoseconds::max(), -1h, [at] { return at; });
  auto access = manager.GenerateAccessToken(1, "e");
  ASSERT_TRUE(access.has_value());
  auto payload = boost::json::parse(Decode(Segments(*access)[1])).as_object();
  // The lifetime's fraction of a second is cut off: 1700000000 + 9223372036 = 10923372036.
  EXPECT_EQ(payload.at("exp").as_int64(), kNow + 9223372036);
  // This expiry can't be held as 64-bit nanoseconds since 1970, so reading and comparing it must
  // avoid that conversion as well.
  EXPECT_TRUE(manager.ValidateToken(*access).has_value());

  // A negative lifetime isn't rejected when generating; it puts "exp" at kNow - 3600, and the
  // refusal comes from validation.
  auto refresh = manager.GenerateRefreshToken(1, "e");  // already expired
  ASSERT_TRUE(refresh.has_value());
  auto refused = manager.ValidateToken(*refresh);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "failed to parse token: token has invalid claims: token is expired");
}

}  // namespace
}  // namespace kestrova::jwt
