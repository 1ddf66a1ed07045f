// Texts holding a NUL character (JSON "\u0000") reach the database whole:
// the database refuses them, the answer is the operation's usual error, and
// nothing is stored, cut short or otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/requests_fixture.hpp"

namespace kestrova::testing {
namespace {

const std::string kRefusal =
    "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)";

class TextNul : public RequestsE2E {};

TEST_F(TextNul, RegistrationIsRefusedAndStoresNoUser) {
  const std::string email = "nul-" + UniqueSuffix() + "@example.test";
  // The body's fields after the e-mail.
  const std::string cases[] = {
      R"("password":"correct-horse","first_name":"Ada","last_name":"cut\u0000here")",
      R"("password":"correct-horse","first_name":"\u0000","last_name":"Lovelace")",
  };
  for (const auto& c : cases) {
    ApiResponse response = Api().Call("POST", "/api/v1/auth/register",
                                      "{\"email\":" + JsonString(email) + "," + c + "}");
    EXPECT_EQ(response.status, 400) << c;
    EXPECT_EQ(response.body, ErrorBody("failed to create user: " + kRefusal)) << c;
    EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE email = '" + email + "'"), "0");
  }
}

TEST_F(TextNul, RequestCreationIsRefusedAndStoresNoRequest) {
  const TestUser user = NewUser();
  const GeoPoint p = OceanPoint();
  const std::string bodies[] = {
      RequestBody(p, std::string_view("cut\0here", 8)),
      RequestBody(p, "Groceries", R"("city":"Ci\u0000ty")"),
      RequestBody(p, "Groceries", R"("contact_notes":"\u0000")"),
  };
  for (const auto& body : bodies) {
    ApiResponse response = Post(user, "/api/v1/requests", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.body, ErrorBody(kRefusal)) << body;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM requests WHERE requester_id = " + std::to_string(user.id)),
            "0");
  // The same user's sound request goes through afterwards.
  EXPECT_GT(CreateRequestAt(user, p), 0);
}

TEST_F(TextNul, ProfileUpdateIsRefusedAndLeavesTheProfileAsItWas) {
  const TestUser user = NewUser();
  ApiResponse response = Api().CallAs(user.accessToken, "PATCH", "/api/v1/users/me",
                                      R"({"first_name":"Ada","last_name":"cut\u0000here"})");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, ErrorBody("failed to update profile"));
  EXPECT_EQ(
      Sql("SELECT first_name || '|' || last_name FROM users WHERE id = " + std::to_string(user.id)),
      "Ada|Lovelace");
}

}  // namespace
}  // namespace kestrova::testing
