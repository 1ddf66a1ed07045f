#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/pkg/jwt/base64url.hpp"

namespace kestrova::jwt::detail {
namespace {

TEST(Base64URL, EncodesWithoutPadding) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeBase64URL(bytes), text);
    EXPECT_EQ(DecodeBase64URL(text), std::optional<std::string>(bytes));
    // In place, and on the heap when the room in place is too short.
    DecodedBase64URL<64> local;
    ASSERT_TRUE(local.Decode(text));
    EXPECT_EQ(local.Bytes(), bytes);
    DecodedBase64URL<2> spilled;
    ASSERT_TRUE(spilled.Decode(text));
    EXPECT_EQ(spilled.Bytes(), bytes);
  }
}

TEST(Base64URL, DecodingIsStrict) {
  const char* refused[] = {
      "Zg==",    // padding
      "Zg=",     // padding
      "Zh",      // unused trailing bits set
      "Zm9",     // unused trailing bits set
      "Z",       // no encoding has this length
      "Zm9vY",   // no encoding has this length
      "Zm9v+",   // the standard alphabet's '+'
      "Zm9v/w",  // the standard alphabet's '/'
      "Zm 9v",   // blanks
      "Zm9v\n",  // line feeds
      "Zm.9v",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeBase64URL(text), std::nullopt);
    DecodedBase64URL<64> local;
    EXPECT_FALSE(local.Decode(text));
  }
}

}  // namespace
}  // namespace kestrova::jwt::detail
