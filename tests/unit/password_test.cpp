#include <gtest/gtest.h>

#include <string>

#include "internal/pkg/password/password.hpp"

namespace kestrova::password {
namespace {

bool IsBcryptText(const std::string& s) {
  for (char c : s) {
    bool ok = c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9');
    if (!ok) {
      return false;
    }
  }
  return true;
}

TEST(PasswordHash, IsA2aCost10TextWithAFreshSalt) {
  auto first = Hash("correct horse");
  auto second = Hash("correct horse");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  for (const std::string& hash : {*first, *second}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(IsBcryptText(hash.substr(7)));
    EXPECT_TRUE(Verify(hash, "correct horse"));
    EXPECT_FALSE(Verify(hash, "correct horsE"));
    EXPECT_FALSE(Verify(hash, ""));
  }
  EXPECT_NE(*first, *second);
}

TEST(PasswordHash, RefusesWhatBcryptCannotKey) {
  struct Case {
    const char* name;
    std::string password;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "password cannot be empty"},
      {"73 bytes", std::string(73, 'x'),
       "failed to hash password: bcrypt: password length exceeds 72 bytes"},
      {"a NUL byte", std::string("abcd\0efgh", 9),
       "failed to hash password: bcrypt: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hash = Hash(c.password);
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error().message(), c.message);
  }
}

TEST(PasswordHash, SeventyTwoBytesAreTheLimit) {
  std::string password(71, 'p');
  password += 'q';
  auto hash = Hash(password);
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_TRUE(Verify(*hash, password));
  // Bytes beyond the 72nd take no part in verifying.
  EXPECT_TRUE(Verify(*hash, password + "anything after"));
  EXPECT_FALSE(Verify(*hash, password.substr(0, 71)));
}

struct KnownAnswer {
  const char* name;
  std::string password;
  const char* hash;
};

// Published bcrypt test vectors (crypt_blowfish, jBCrypt, pyca/bcrypt); the
// version letter is the only part that differs between 2a, 2b and 2y texts.
TEST(PasswordVerify, AcceptsHashesMadeElsewhere) {
  const KnownAnswer cases[] = {
      {"2a cost 5", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"2a cost 5, another salt", "U*U*U",
       "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
      {"2b cost 12", "a", "$2b$12$8NJH3LsPrANStV6XtBakCez0cKHXVxmvxIlcz785vxAIZrihHZpeS"},
      {"2y cost 4", "Kk4DQuMMfZL9o",
       "$2y$04$cVWp4XaNU8a4v1uMRum2SO026BWLIoQMD/TXg5uZV.0P.uO8m3YEm"},
      {"2b cost 4", "9IeRXmnGxMYbs",
       "$2b$04$pQ7gRO7e6wx/936oXhNjrOUNOHL1D0h1N2IDbJZYs.1ppzSof6SPy"},
      {"no letter", "U*U*", "$2$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      // A 2a text as other implementations write it for an 8-bit password.
      {"2a, 8-bit password", "\xff\xff\xa3",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
      {"2y, 8-bit password", "\xa3",
       "$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
      {"over 72 bytes",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are "
       "ignored",
       "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
      // The salt's last character carries 4 unused bits; readers ignore them.
      {"unused salt bits set", "U*U",
       "$2a$05$CCCCCCCCCCCCCCCCCCCCC/E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Verify(c.hash, c.password));
    EXPECT_FALSE(Verify(c.hash, "x" + c.password));
  }
}

TEST(PasswordVerify, MalformedStoredTextIsAMismatch) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "not a bcrypt hash at all, but long enough to pass a length check"},
      {"too short", good.substr(0, 58)},
      {"one character short", good.substr(0, 59)},
      {"one character long", good + "x"},
      {"cost 3", "$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"cost 32", "$2a$32$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"cost not digits", "$2a$x5$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"one-digit cost", "$2a$5$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWx"},
      {"version 3", "$3a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"two letters", "$2ab$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe"},
      {"no leading $", "x2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"salt outside the alphabet", "$2a$05$CCCCCCCCCCCCCCCCCCCC*.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"md5-crypt", "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/" + std::string(30, 'a')},
  };
  for (const auto& [name, stored] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Verify(stored, "U*U"));
  }
}

TEST(PasswordVerify, ANulByteDoesNotEndThePassword) {
  // Stored for "U*U": a longer password that merely begins with it and a NUL
  // must not match, as it would if the password were read as a C string.
  const char* stored = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  EXPECT_FALSE(Verify(stored, std::string("U*U\0", 4)));
  EXPECT_FALSE(Verify(stored, std::string("U*U\0trailing", 12)));
}

TEST(PasswordIsValid, CountsBytes) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"1234567", false},
      {"12345678", true},
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", true},  // four two-byte letters
      {"\xc3\xa4\xc3\xb6\xc3\xbc", false},
  };
  for (const auto& [password, want] : cases) {
    SCOPED_TRACE(password);
    EXPECT_EQ(IsValid(password), want);
  }
}

}  // namespace
}  // namespace kestrova::password
