// Registration, log-in, refresh rotation, log-out and /auth/me over HTTP
// against the real binary and the test database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/api_client.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

class AuthEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<ApiServer>(KESTROVA_API_BINARY); }
  static void TearDownTestSuite() { server.reset(); }
  static inline std::unique_ptr<ApiServer> server;

  static std::string id(const TestUser& user) { return std::to_string(user.id); }
  // The condition that finds a handed-out refresh token's row: the store
  // keeps its digest.
  static std::string storedAs(std::string_view token) {
    return "token = encode(sha256(convert_to('" + std::string(token) + "', 'UTF8')), 'hex')";
  }
  ApiResponse refresh(const std::string& token) {
    return server->Call("POST", "/api/v1/auth/refresh", "{\"refresh_token\":\"" + token + "\"}");
  }
};

// One row of a refusal table. The name only labels failure output, and error is the bare message
// that expectFailures wraps in JSON.
struct Failure {
  std::string name;
  std::string body;
  int status;
  std::string error;
};

// Uses EXPECT rather than ASSERT, so a failing row does not hide the rows after it.
void expectFailures(const ApiServer& server, const std::string& target,
                    const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    const ApiResponse response = server.Call("POST", target, c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), "application/json") << c.name;
    // Comparing the complete body also pins the trailing newline and rules out extra members. The
    // message user not found, for example, must arrive as {"error":"user not found"} plus a
    // newline.
    EXPECT_EQ(response.body,
              "{\"error\":" + boost::json::serialize(boost::json::string(c.error)) + "}\n")
        << c.name;
  }
}

// The rows also fix the order of the checks. The 7-byte password comes without names yet expects
// the password message, so length is checked before names. The 73-byte password passes both and
// fails only in hashing, one byte past the bcrypt limit of 72.
TEST_F(AuthEndpoints, RegisterRefusals) {
  const TestUser existing = RegisterUser(*server);
  const std::string email = "new-" + UniqueSuffix() + "@example.test";
  // Starts with a comma and leaves the object open, so it can follow the password member; each row
  // using it adds the closing brace.
  const std::string names = R"(,"first_name":"A","last_name":"B")";
  expectFailures(
      *server, "/api/v1/auth/register",
      {
          {"empty body", "", 400, "invalid request body"},
          {"array", "[]", 400, "invalid request body"},
          {"email as number", R"({"email":5})", 400, "invalid request body"},
          {"null body", "null", 400, "email is required"},
          {"empty object", "{}", 400, "email is required"},
          {"7-byte password, no names", R"({"email":")" + email + R"(","password":"1234567"})", 400,
           "password must be at least 8 characters"},
          {"no last name", R"({"email":")" + email + R"(","password":"12345678","first_name":"A"})",
           400, "first name and last name are required"},
          {"73-byte password",
           R"({"email":")" + email + R"(","password":")" + std::string(73, 'p') + "\"" + names +
               "}",
           400,
           "failed to hash password: failed to hash password: bcrypt: password length exceeds 72 "
           "bytes"},
          {"e-mail in use",
           R"({"email":")" + existing.email + R"(","password":"12345678")" + names + "}", 400,
           "email already registered"},
      });
  // Three rows used this address and were refused at different stages; none of them may leave a
  // user behind.
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE email = '" + email + "'"), "0");
}

TEST_F(AuthEndpoints, RegisterStoresTheUserAsRequesterAndAnswersTheTokenPair) {
  const std::string email = "Reg-" + UniqueSuffix() + "@example.test";
  const ApiResponse response = server->Call(
      "POST", "/api/v1/auth/register",
      R"({"email":")" + email +
          R"(","password":"12345678","first_name":"Grace","last_name":"Hopper","phone":"","bio":"ignored"})");
  ASSERT_EQ(response.status, 201) << response.body;
  EXPECT_EQ(response.Header("Content-Type"), "application/json");

  const auto body = response.Json().as_object();
  std::vector<std::string> keys;
  for (const auto& member : body) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"access_token", "refresh_token", "expires_in", "user"}));
  EXPECT_EQ(body.at("expires_in").as_int64(), 900);
  const std::string userID = Sql("SELECT id FROM users WHERE email = '" + email + "'");
  const std::string user = boost::json::serialize(body.at("user"));
  EXPECT_EQ(user, R"({"id":)" + userID + R"(,"email":")" + email +
                      R"(","first_name":"Grace","last_name":"Hopper","email_verified":false})");

  EXPECT_EQ(Sql("SELECT concat_ws('|', phone IS NULL, address IS NULL, city IS NULL, "
                "ST_X(location::geometry), ST_Y(location::geometry), last_login_at IS NULL) "
                "FROM users WHERE id = " +
                userID),
            "t|t|t|0|0|t");
  EXPECT_EQ(Sql("SELECT string_agg(r.name || ':' || ur.assigned_by, ',') FROM user_roles ur "
                "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = " +
                userID),
            "requester:" + userID);
  // The stored refresh token: no user agent, no address, about 168 hours to live.
  EXPECT_EQ(Sql("SELECT concat_ws('|', user_agent IS NULL, ip_address IS NULL, revoked, "
                "abs(extract(epoch FROM expires_at - now()) - 604800) < 60) FROM refresh_tokens "
                "WHERE " +
                storedAs(body.at("refresh_token").as_string())),
            "t|t|f|t");
}

// The blocked account is reported as blocked only with the right password. With a wrong one it
// gets the same answer as an unregistered address, so the password check comes before the block
// check.
TEST_F(AuthEndpoints, LoginRefusals) {
  const TestUser user = RegisterUser(*server);
  const TestUser blocked = RegisterUser(*server);
  Sql("UPDATE users SET is_blocked = TRUE WHERE id = " + id(blocked));
  // This is a pure change of letter case only while the addresses from RegisterUser begin with a
  // lower-case a.
  std::string upper = user.email;
  upper[0] = 'A';
  expectFailures(
      *server, "/api/v1/auth/login",
      {
          {"empty body", "", 400, "invalid request body"},
          {"email as number", R"({"email":5,"password":"x"})", 400, "invalid request body"},
          {"unregistered", Credentials("nobody-" + UniqueSuffix() + "@example.test", "12345678"),
           401, "invalid email or password"},
          {"wrong password", Credentials(user.email, "wrong-password"), 401,
           "invalid email or password"},
          {"other letter case", Credentials(upper, user.password), 401,
           "invalid email or password"},
          {"blocked", Credentials(blocked.email, blocked.password), 401, "user account is blocked"},
          {"blocked, wrong password", Credentials(blocked.email, "nope-nope"), 401,
           "invalid email or password"},
      });
}

TEST_F(AuthEndpoints, LoginStampsLastLoginAndIssuesAStoredPair) {
  const TestUser user = RegisterUser(*server);
  ASSERT_EQ(Sql("SELECT last_login_at IS NULL FROM users WHERE id = " + id(user)), "t");
  const ApiResponse response =
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(
      Sql("SELECT last_login_at > now() - interval '1 minute' FROM users WHERE id = " + id(user)),
      "t");
  const auto body = response.Json().as_object();
  EXPECT_EQ(body.at("user").as_object().at("id").as_int64(), user.id);
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens WHERE user_id = " + id(user) + " AND " +
                storedAs(body.at("refresh_token").as_string())),
            "1");
}

// A body without a usable token gives 400, a refused token 401. The two 401 messages mark two
// stages: abc fails as a token, while the access token gets further and fails because no stored
// refresh token matches.
TEST_F(AuthEndpoints, RefreshRefusals) {
  const TestUser user = RegisterUser(*server);
  expectFailures(*server, "/api/v1/auth/refresh",
                 {
                     {"empty body", "", 400, "invalid request body"},
                     {"token as number", R"({"refresh_token":5})", 400, "invalid request body"},
                     {"empty object", "{}", 400, "refresh_token is required"},
                     {"empty token", R"({"refresh_token":""})", 400, "refresh_token is required"},
                     {"not a token", R"({"refresh_token":"abc"})", 401, "invalid refresh token"},
                     {"access token", R"({"refresh_token":")" + user.accessToken + "\"}", 401,
                      "refresh token not found or expired"},
                 });
}

TEST_F(AuthEndpoints, RefreshRotatesAndUsesTheOldTokenUp) {
  const TestUser user = RegisterUser(*server);
  const ApiResponse first = refresh(user.refreshToken);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto pair = first.Json().as_object();
  const std::string next(pair.at("refresh_token").as_string());
  EXPECT_NE(next, user.refreshToken);
  EXPECT_EQ(pair.at("user").as_object().at("email").as_string(), user.email);
  EXPECT_EQ(
      Sql("SELECT revoked_at IS NOT NULL FROM refresh_tokens WHERE " + storedAs(user.refreshToken)),
      "t");

  EXPECT_EQ(refresh(next).status, 200);
}

// No token that was handed out is in the table, only its digest; a spent
// token presented again ends the session it was rotated into, which is
// logged with the user's id.
TEST_F(AuthEndpoints, RefreshTokensAreStoredAsDigestsAndAReplayEndsTheChain) {
  const TestUser user = RegisterUser(*server);
  const ApiResponse login =
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password));
  ASSERT_EQ(login.status, 200);
  const std::string other(login.Json().as_object().at("refresh_token").as_string());
  std::vector<std::string> chain{user.refreshToken};
  for (int i = 0; i < 2; ++i) {
    const ApiResponse next = refresh(chain.back());
    ASSERT_EQ(next.status, 200) << next.body;
    chain.emplace_back(next.Json().as_object().at("refresh_token").as_string());
  }
  std::string handedOut = "'" + other + "'";
  for (const auto& token : chain) {
    handedOut += ", '" + token + "'";
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens WHERE user_id = " + id(user) +
                " AND (token IN (" + handedOut + ") OR token !~ '^[0-9a-f]{64}$')"),
            "0");
  for (const auto& token : chain) {
    EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens WHERE " + storedAs(token)), "1");
  }

  // The first token, spent twice over, comes back: it is refused as before,
  // and the live end of its chain is revoked, not the log-in's own token.
  const ApiResponse replay = refresh(chain.front());
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.Error(), "refresh token not found or expired");
  const ApiResponse live = refresh(chain.back());
  EXPECT_EQ(live.status, 401);
  EXPECT_EQ(live.Error(), "refresh token not found or expired");
  EXPECT_EQ(refresh(other).status, 200);
  EXPECT_TRUE(server->Process().WaitForLine("auth: spent refresh token presented again for user " +
                                                id(user) + "; revoked its 1 unrevoked successor(s)",
                                            std::chrono::seconds(2)));
}

TEST_F(AuthEndpoints, RefreshOfAnExpiredStoredTokenIsRefused) {
  const TestUser user = RegisterUser(*server);
  Sql("UPDATE refresh_tokens SET expires_at = now() - interval '1 second' WHERE " +
      storedAs(user.refreshToken));
  const ApiResponse response = refresh(user.refreshToken);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.Error(), "refresh token not found or expired");
}

// The first attempt names the user's problem, the second says the token is gone. The refused
// attempt therefore still redeems the token, and a fresh user is needed for each case.
TEST_F(AuthEndpoints, RefreshForABlockedOrDeletedUserUsesTheTokenUp) {
  struct Case {
    std::string name;
    std::string update;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{"blocked", "is_blocked = TRUE", "user account is blocked"},
                         {"deleted", "deleted_at = now()", "user not found"}}) {
    const TestUser user = RegisterUser(*server);
    Sql("UPDATE users SET " + c.update + " WHERE id = " + id(user));
    const ApiResponse refused = refresh(user.refreshToken);
    EXPECT_EQ(refused.status, 401) << c.name;
    EXPECT_EQ(refused.Error(), c.error) << c.name;
    const ApiResponse again = refresh(user.refreshToken);
    EXPECT_EQ(again.Error(), "refresh token not found or expired") << c.name;
  }
}

// Of 20 simultaneous attempts one must get 200 and the other 19 must get 401, which fails if
// checking and revoking the token can interleave between requests.
TEST_F(AuthEndpoints, ConcurrentRefreshesOfOneTokenRedeemItOnce) {
  const TestUser user = RegisterUser(*server);
  constexpr int kClients = 20;
  // Sized up front so that each thread writes only its own element and needs no lock; the results
  // are read after all joins.
  std::vector<ApiResponse> answers(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while threads start. The other
    // captures are references, valid because the threads are joined before the test ends.
    clients.emplace_back([&, i] {
      ready.fetch_add(1);
      // Holds each client until all have started, so the requests overlap. The spin limit lets a
      // client go ahead instead of waiting forever.
      for (int spin = 0; ready.load() < kClients && spin < 100000; ++spin) {
        std::this_thread::yield();
      }
      answers[i] = refresh(user.refreshToken);
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  int issued = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) {
      ++issued;
    } else {
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.Error(), "refresh token not found or expired");
    }
  }
  EXPECT_EQ(issued, 1);
  // The original and the one new refresh token are all that is stored.
  EXPECT_EQ(Sql("SELECT count(*) FROM refresh_tokens WHERE user_id = " + id(user)), "2");
}

// The log-out request carries no refresh token, yet both the one from registration and the one
// from log-in must stop working, so revocation goes by user.
TEST_F(AuthEndpoints, LogoutRevokesEveryRefreshTokenButNotTheAccessToken) {
  const TestUser user = RegisterUser(*server);
  const ApiResponse login =
      server->Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password));
  ASSERT_EQ(login.status, 200);
  const std::string second(login.Json().as_object().at("refresh_token").as_string());

  const ApiResponse logout = server->CallAs(user.accessToken, "POST", "/api/v1/auth/logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "{\"message\":\"logged out successfully\"}\n");
  for (const std::string& token : {user.refreshToken, second}) {
    EXPECT_EQ(refresh(token).Error(), "refresh token not found or expired");
  }
  // The access token stays usable after log-out, which is also what lets the second log-out below
  // through the guard.
  EXPECT_EQ(server->CallAs(user.accessToken, "GET", "/api/v1/auth/me").status, 200);
  // Nothing left to revoke is still a success.
  EXPECT_EQ(server->CallAs(user.accessToken, "POST", "/api/v1/auth/logout").status, 200);
}

// A log-in for an e-mail without an account checks a password as long as
// one with a wrong password: the time tells nothing. Taken in turns, so
// that a change in the machine's load falls on both alike.
TEST_F(AuthEndpoints, AnUnknownAccountTakesAsLongAsAWrongPassword) {
  const TestUser user = RegisterUser(*server);
  const auto timed = [&](const std::string& email) {
    const auto started = std::chrono::steady_clock::now();
    const ApiResponse response =
        server->Call("POST", "/api/v1/auth/login", Credentials(email, "a-wrong-password"));
    EXPECT_EQ(response.Error(), "invalid email or password");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  std::vector<double> known;
  std::vector<double> unknown;
  for (int i = 0; i < 200; ++i) {
    known.push_back(timed(user.email));
    unknown.push_back(timed("nobody-" + UniqueSuffix() + "@example.test"));
  }
  const auto median = [](std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  const double a = median(known);
  const double b = median(unknown);
  EXPECT_LT(std::abs(a - b), 0.15 * std::max(a, b)) << a * 1e3 << " ms against " << b * 1e3;
}

// Address and block flag are changed in the table after the token was issued. The answer must
// still show the registered address with status 200, so neither is read from the database.
TEST_F(AuthEndpoints, MeEchoesTheTokensClaims) {
  const TestUser user = RegisterUser(*server);
  Sql("UPDATE users SET email = 'changed-" + UniqueSuffix() +
      "@example.test', is_blocked = TRUE WHERE id = " + id(user));
  const ApiResponse me = server->CallAs(user.accessToken, "GET", "/api/v1/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.Header("Content-Type"), "application/json");
  EXPECT_EQ(me.body, "{\"email\":\"" + user.email + "\",\"id\":" + id(user) + "}\n");
}

}  // namespace
}  // namespace kestrova::testing
