// The profile endpoints over HTTP against the real binary and the test database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/api_client.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// One server process serves the whole suite, so the tests share its database and each registers
// users of its own instead of relying on an empty table. A test drives the endpoints through
// CallAs with a user's token, and uses Sql both to put a row into the state it needs and to see
// what a call really stored.
class UsersEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<ApiServer>(KESTROVA_API_BINARY); }
  // Destroys the server after the suite's last test instead of leaving it to static destruction at
  // exit.
  static void TearDownTestSuite() { server.reset(); }
  static inline std::unique_ptr<ApiServer> server;

  static std::string id(const TestUser& user) { return std::to_string(user.id); }
  // The columns text is pasted into the query as SQL, so it may hold expressions as well as names;
  // a boolean comes out as t or f. concat_ws skips NULLs without leaving an empty field: 'Ada',
  // NULL, '+33' gives "Ada|+33".
  static std::string row(const TestUser& user, const std::string& columns) {
    return Sql("SELECT concat_ws('|', " + columns + ") FROM users WHERE id = " + id(user));
  }
};

TEST_F(UsersEndpoints, MyProfileIsThePublicRowInItsOrder) {
  const TestUser user = RegisterUser(*server);
  const ApiResponse response = server->CallAs(user.accessToken, "GET", "/api/v1/users/me");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  const auto profile = response.Json().as_object();
  std::vector<std::string> keys;
  for (const auto& member : profile) {
    keys.emplace_back(member.key());
  }
  // Comparing vectors makes this exact: a member added, missing or moved fails the test.
  // Boost.JSON objects keep the order in which members were parsed, so the keys stand as the
  // server wrote them.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "phone", "first_name", "last_name",
                                            "avatar_url", "latitude", "longitude", "address",
                                            "city", "volunteer_rating", "completed_requests_count",
                                            "is_verified", "is_blocked", "email_verified",
                                            "created_at", "updated_at", "last_login_at"}));
  EXPECT_EQ(profile.at("id").as_int64(), user.id);
  EXPECT_EQ(profile.at("email").as_string(), user.email);
  // An unset phone is sent as null, not left out; at() would throw on a missing member.
  EXPECT_TRUE(profile.at("phone").is_null());
}

TEST_F(UsersEndpoints, ProfileByID) {
  const TestUser caller = RegisterUser(*server);
  const TestUser other = RegisterUser(*server);
  const TestUser deleted = RegisterUser(*server);
  // The row stays in the table and is only marked as deleted, and the token issued at registration
  // is kept for the last check of this test.
  Sql("UPDATE users SET deleted_at = now() WHERE id = " + id(deleted));
  struct Case {
    std::string id;
    int status;
    std::string error;  // empty for a profile
  };
  // Ids are read as signed 64-bit decimals, and a leading plus is accepted. 9223372036854775808 is
  // one above the maximum and so is malformed (400), while 9223372036854775807 and -1 are
  // well-formed numbers that match nobody (404).
  const std::vector<Case> cases = {
      {id(other), 200, ""},
      {"+" + id(other), 200, ""},
      {"abc", 400, "invalid user id"},
      {"1.5", 400, "invalid user id"},
      {"0x10", 400, "invalid user id"},
      {"9223372036854775808", 400, "invalid user id"},
      {"-1", 404, "user not found"},
      {"9223372036854775807", 404, "user not found"},
      {id(deleted), 404, "user not found"},
  };
  for (const auto& c : cases) {
    const ApiResponse response = server->CallAs(caller.accessToken, "GET", "/api/v1/users/" + c.id);
    EXPECT_EQ(response.status, c.status) << c.id;
    if (c.error.empty()) {
      EXPECT_EQ(response.Json().as_object().at("id").as_int64(), other.id) << c.id;
    } else {
      EXPECT_EQ(response.Error(), c.error) << c.id;
    }
  }
  // A caller whose own row is gone has no profile either.
  const ApiResponse mine = server->CallAs(deleted.accessToken, "GET", "/api/v1/users/me");
  // The token still gets past authentication, so the answer is 404 and not 401.
  EXPECT_EQ(mine.status, 404);
  EXPECT_EQ(mine.Error(), "user not found");
}

TEST_F(UsersEndpoints, UpdateProfileChangesOnlyTheGivenMembers) {
  const TestUser user = RegisterUser(*server);
  // Moving updated_at back a day lets the later check tell an update from the registration that
  // happened moments ago.
  Sql("UPDATE users SET city = 'Paris', phone = '+33', updated_at = now() - interval '1 day' WHERE "
      "id = " +
      id(user));
  // No JSON at all, JSON that is not an object, and a member of the wrong type all get the same
  // refusal.
  for (const std::string body : {"", "[]", R"({"city":5})"}) {
    const ApiResponse refused = server->CallAs(user.accessToken, "PATCH", "/api/v1/users/me", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.Error(), "invalid request body") << body;
  }

  const ApiResponse empty = server->CallAs(user.accessToken, "PATCH", "/api/v1/users/me", "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"message\":\"profile updated successfully\"}\n");
  // An empty object is a valid update: it changes no member but still renews updated_at, hence the
  // t. The unchanged city also shows that the refused bodies before it stored nothing.
  EXPECT_EQ(row(user, "first_name, city, phone, updated_at > now() - interval '1 minute'"),
            "Ada|Paris|+33|t");

  // An empty string counts as not given, so the city stays Paris; the unknown member bio is
  // ignored rather than refused.
  const ApiResponse changed =
      server->CallAs(user.accessToken, "PATCH", "/api/v1/users/me",
                     R"({"first_name":"Ida","city":"","address":"Main St 1","bio":"x"})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(row(user, "first_name, last_name, city, phone, address"),
            "Ida|Lovelace|Paris|+33|Main St 1");
}

TEST_F(UsersEndpoints, UpdateLocation) {
  const TestUser user = RegisterUser(*server);
  // Known values for the members that a move must leave alone, read back at the end.
  Sql("UPDATE users SET city = 'Berlin', address = 'Unter den Linden' WHERE id = " + id(user));
  struct Case {
    std::string body;
    std::string error;
  };
  // A coordinate of the wrong JSON type spoils the whole body, whereas a zero and an absent
  // coordinate both get the coordinates error.
  const std::vector<Case> refusals = {
      {"", "invalid request body"},
      {R"({"latitude":"52.5","longitude":13.4})", "invalid request body"},
      {R"({"latitude":0,"longitude":13.4})", "invalid coordinates"},
      {R"({"latitude":52.5,"longitude":0})", "invalid coordinates"},
      {R"({"latitude":52.5})", "invalid coordinates"},
      {"{}", "invalid coordinates"},
  };
  for (const auto& c : refusals) {
    const ApiResponse response =
        server->CallAs(user.accessToken, "POST", "/api/v1/users/me/location", c.body);
    EXPECT_EQ(response.status, 400) << c.body;
    EXPECT_EQ(response.Error(), c.error) << c.body;
  }

  const ApiResponse moved = server->CallAs(user.accessToken, "POST", "/api/v1/users/me/location",
                                           R"({"latitude":52.5,"longitude":13.4})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "{\"message\":\"location updated successfully\"}\n");
  const auto profile =
      server->CallAs(user.accessToken, "GET", "/api/v1/users/me").Json().as_object();
  // as_double throws on a number parsed as an integer, so the coordinates used here need a
  // fractional part.
  EXPECT_DOUBLE_EQ(profile.at("latitude").as_double(), 52.5);
  EXPECT_DOUBLE_EQ(profile.at("longitude").as_double(), 13.4);
  EXPECT_EQ(profile.at("city").as_string(), "Berlin");
  EXPECT_EQ(profile.at("address").as_string(), "Unter den Linden");
}

TEST_F(UsersEndpoints, RolesAndPermissions) {
  const TestUser user = RegisterUser(*server);
  const auto roles = server->CallAs(user.accessToken, "GET", "/api/v1/users/me/roles");
  ASSERT_EQ(roles.status, 200);
  const auto list = roles.Json().as_array();
  // Stops the test here on any other size, because list[0] is read below.
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& member : list[0].as_object()) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "created_at"}));
  EXPECT_EQ(list[0].as_object().at("name").as_string(), "requester");

  // The expected number comes from the database, so the test holds when the role's permissions
  // change. DISTINCT counts a permission once however many rows grant it.
  const std::string expected =
      Sql("SELECT count(DISTINCT p.id) FROM permissions p JOIN role_permissions rp ON "
          "rp.permission_id = p.id "
          "JOIN roles r ON r.id = rp.role_id WHERE r.name = 'requester'");
  const auto permissions = server->CallAs(user.accessToken, "GET", "/api/v1/users/me/permissions");
  ASSERT_EQ(permissions.status, 200);
  EXPECT_EQ(std::to_string(permissions.Json().as_array().size()), expected);

  // A blocked user keeps the role but has no permissions.
  Sql("UPDATE users SET is_blocked = TRUE WHERE id = " + id(user));
  // Asked while the role is still assigned, so the empty list can only come from the block; after
  // the DELETE below it would prove nothing.
  EXPECT_EQ(server->CallAs(user.accessToken, "GET", "/api/v1/users/me/permissions").body, "[]\n");
  Sql("DELETE FROM user_roles WHERE user_id = " + id(user));
  // Having no roles is an empty array, not null or an error, even for a user who is still blocked.
  EXPECT_EQ(server->CallAs(user.accessToken, "GET", "/api/v1/users/me/roles").body, "[]\n");
}

}  // namespace
}  // namespace kestrova::testing
