// The authentication guard's header rules and the moderation group's role
// guard, over HTTP against the real binary and the test database.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/jwt/manager.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// Checks who gets past the authentication guard and the moderation role guard of one server shared
// by the suite. For the first, mint signs tokens locally with a chosen secret and clock, so
// expired or foreign tokens can be sent without waiting. For the second, setRoles rewrites a
// user's roles by SQL between requests while the token stays the same. The expected messages tell
// a missing header, a malformed one and a rejected token apart.
class Guards : public ::testing::Test {
 protected:
  // The added role outlives the suite, since the teardown only stops the server. ON CONFLICT lets
  // the next run start with the row already there.
  static void SetUpTestSuite() {
    server = std::make_unique<ApiServer>(KESTROVA_API_BINARY);
    // The moderation group matches role names byte for byte.
    Sql("INSERT INTO roles (name, description) VALUES ('Moderator', 'look-alike') ON CONFLICT "
        "(name) DO NOTHING");
  }
  static void TearDownTestSuite() { server.reset(); }
  static inline std::unique_ptr<ApiServer> server;

  // A token signed with secret whose clock stands offset away from now.
  static std::string mint(const TestUser& user, std::string secret, std::chrono::seconds offset) {
    // Shifting the clock moves the token's whole validity window. With the 15-minute lifetime, an
    // offset of -16 minutes gives a token that ran out a minute ago, and +5 seconds one that
    // starts in the future.
    jwt::Manager manager(std::move(secret), std::chrono::minutes(15), std::chrono::hours(168),
                         [offset] { return std::chrono::system_clock::now() + offset; });
    return *manager.GenerateAccessToken(user.id, user.email);
  }

  // Replaces the user's roles, including the requester role from registration; an empty list
  // leaves none. A name absent from the roles table inserts nothing and raises no error, so the
  // look-alike case depends on the row added in SetUpTestSuite.
  static void setRoles(const TestUser& user, const std::vector<std::string>& roles) {
    Sql("DELETE FROM user_roles WHERE user_id = " + std::to_string(user.id));
    for (const auto& role : roles) {
      Sql("INSERT INTO user_roles (user_id, role_id) SELECT " + std::to_string(user.id) +
          ", id FROM roles WHERE name = '" + role + "'");
    }
  }
};

TEST_F(Guards, AuthorizationHeaderForms) {
  const TestUser user = RegisterUser(*server);
  // Must be the secret the server verifies with, otherwise the expired and not-yet-valid rows
  // would be refused for their signature and prove nothing about time.
  const std::string secret(kTestJWTSecret);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string error;  // empty: admitted
  };
  // The scheme is matched exactly and ends at one space. A tab or lower-case bearer is therefore a
  // format error, while a second space passes the format check and is refused as a bad token.
  // Trailing blanks are not part of a header value, so the row with only spaces amounts to the
  // bare scheme.
  const std::vector<Case> cases = {
      {"no header", {}, "authorization header required"},
      {"empty value", {"Authorization: "}, "authorization header required"},
      {"scheme only", {"Authorization: Bearer"}, "invalid authorization header format"},
      {"scheme and spaces", {"Authorization: Bearer    "}, "invalid authorization header format"},
      {"lower-case scheme",
       {"Authorization: bearer " + user.accessToken},
       "invalid authorization header format"},
      {"basic scheme", {"Authorization: Basic YTpi"}, "invalid authorization header format"},
      {"tab separator",
       {"Authorization: Bearer\t" + user.accessToken},
       "invalid authorization header format"},
      {"two spaces", {"Authorization: Bearer  " + user.accessToken}, "invalid or expired token"},
      {"garbage token", {"Authorization: Bearer not.a.token"}, "invalid or expired token"},
      {"other secret",
       {"Authorization: Bearer " + mint(user, "other-secret", {})},
       "invalid or expired token"},
      {"expired",
       {"Authorization: Bearer " + mint(user, secret, -std::chrono::minutes(16))},
       "invalid or expired token"},
      {"not yet valid",
       {"Authorization: Bearer " + mint(user, secret, std::chrono::seconds(5))},
       "invalid or expired token"},
      {"refresh token", {"Authorization: Bearer " + user.refreshToken}, "invalid or expired token"},
      {"valid", {"Authorization: Bearer " + user.accessToken}, ""},
      {"header name in lower case", {"authorization: Bearer " + user.accessToken}, ""},
      {"first of two headers counts",
       {"Authorization: Bearer " + user.accessToken, "Authorization: Basic YTpi"},
       ""},
  };
  for (const auto& c : cases) {
    const ApiResponse response = server->Call("GET", "/api/v1/auth/me", "", c.headers);
    EXPECT_EQ(response.Header("Content-Type"), "application/json") << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(response.status, 200) << c.name;
      // Status 200 alone would not show whose token was accepted; the id ties the answer to this
      // user.
      EXPECT_EQ(response.Json().as_object().at("id").as_int64(), user.id) << c.name;
    } else {
      EXPECT_EQ(response.status, 401) << c.name;
      EXPECT_EQ(response.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
      EXPECT_EQ(response.Header("WWW-Authenticate"), "") << c.name;
    }
  }
}

// No Authorization header is sent, and user 7 need not exist, because the guard answers before the
// route looks anything up.
TEST_F(Guards, EveryAuthenticatedRouteAsksForAToken) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/auth/logout"},
           {"GET", "/api/v1/users/me"},
           {"PATCH", "/api/v1/users/me"},
           {"GET", "/api/v1/users/7"},
           {"GET", "/api/v1/requests/my"},
           {"GET", "/api/v1/moderation/requests/pending"},
       }) {
    const ApiResponse response = server->Call(method, target, method == "GET" ? "" : "{}");
    EXPECT_EQ(response.status, 401) << method << " " << target;
    EXPECT_EQ(response.Error(), "authorization header required") << method << " " << target;
  }
}

TEST_F(Guards, ModerationNeedsModeratorOrAdmin) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/moderation/requests/pending"},
      {"GET", "/api/v1/moderation/requests/my"},
      {"POST", "/api/v1/moderation/requests/1/approve"},
      {"POST", "/api/v1/moderation/requests/1/reject"},
  };
  struct Case {
    std::string name;
    std::vector<std::string> roles;
  };
  // One user and one token serve all cases, so differing answers can only come from the changed
  // user_roles rows.
  const TestUser user = RegisterUser(*server);
  for (const Case& c : std::vector<Case>{{"no role", {}},
                                         {"requester", {"requester"}},
                                         {"look-alike Moderator", {"Moderator", "volunteer"}}}) {
    setRoles(user, c.roles);
    // Request 1 need not exist: the role guard has to refuse before the id matters.
    for (const auto& [method, target] : routes) {
      const ApiResponse response =
          server->CallAs(user.accessToken, method, target, method == "POST" ? "{}" : "");
      EXPECT_EQ(response.status, 403) << c.name << " " << target;
      // The role guard answers in plain text, unlike the JSON errors of the authentication guard.
      EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8")
          << c.name << " " << target;
      EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << c.name << " " << target;
      EXPECT_EQ(response.body, "forbidden: none of the required roles assigned\n")
          << c.name << " " << target;
    }
  }
  // Role changes count from the very next request, without a new token.
  for (const auto& roles : std::vector<std::vector<std::string>>{{"admin"}, {"moderator"}}) {
    // Each role replaces the previous one, so moderator has to be sufficient without admin.
    setRoles(user, roles);
    const ApiResponse response =
        server->CallAs(user.accessToken, "GET", "/api/v1/moderation/requests/pending");
    EXPECT_EQ(response.status, 200) << roles[0] << ": " << response.body;
    // With nothing pending the answer must still be an array, not null.
    EXPECT_TRUE(response.Json().is_array()) << roles[0];
  }
}

// Even an admin gets 404 rather than 403, and the call without a token gets 404 rather than 401,
// so no guard is mounted on that prefix either.
TEST_F(Guards, NoAdminRoutesExist) {
  const TestUser user = RegisterUser(*server);
  setRoles(user, {"admin"});
  EXPECT_EQ(server->CallAs(user.accessToken, "GET", "/api/v1/admin/users").status, 404);
  EXPECT_EQ(server->Call("GET", "/api/v1/admin").status, 404);
}

}  // namespace
}  // namespace kestrova::testing
