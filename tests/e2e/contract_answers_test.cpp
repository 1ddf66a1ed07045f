// Answers of the documented API that the other suites do not reach: the
// authentication guard on every guarded route, the router's 405 on the path
// of every route and its pre-flight answer, and each route's own error while
// the database is down.
// Like every exchange of the e2e suites they are also checked against
// docs/openapi.yaml when scripts/test records them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"

namespace kestrova::testing {
namespace {

struct Route {
  std::string method;
  std::string target;
  std::string body;
};

TEST(ContractAnswers, EveryGuardedRouteRefusesACallWithoutToken) {
  ApiServer server(KESTROVA_API_BINARY);
  const std::vector<Route> guarded{
      {"GET", "/api/v1/auth/me", ""},
      {"POST", "/api/v1/auth/logout", ""},
      {"GET", "/api/v1/users/me", ""},
      {"PATCH", "/api/v1/users/me", "{}"},
      {"POST", "/api/v1/users/me/location", "{}"},
      {"GET", "/api/v1/users/me/roles", ""},
      {"GET", "/api/v1/users/me/permissions", ""},
      {"GET", "/api/v1/users/1", ""},
      {"POST", "/api/v1/users/me/delete", "{}"},
      {"GET", "/api/v1/users/me/export", ""},
      {"POST", "/api/v1/requests", "{}"},
      {"GET", "/api/v1/requests/my", ""},
      {"GET", "/api/v1/requests/nearby?lat=1&lon=1", ""},
      {"GET", "/api/v1/requests/bounds?min_lon=1&min_lat=1&max_lon=2&max_lat=2", ""},
      {"GET", "/api/v1/requests/1", ""},
      {"POST", "/api/v1/requests/1/responses", "{}"},
      {"GET", "/api/v1/requests/1/responses", ""},
      {"POST", "/api/v1/requests/1/responses/2/accept", ""},
      {"POST", "/api/v1/requests/1/complete", "{}"},
      {"GET", "/api/v1/moderation/requests/pending", ""},
      {"GET", "/api/v1/moderation/requests/my", ""},
      {"POST", "/api/v1/moderation/requests/1/approve", "{}"},
      {"POST", "/api/v1/moderation/requests/1/reject", "{}"},
  };
  for (const auto& route : guarded) {
    SCOPED_TRACE(route.method + " " + route.target);
    const ApiResponse response = server.Call(route.method, route.target, route.body);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.Header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, "{\"error\":\"authorization header required\"}\n");
  }

  // No route takes DELETE: the path of every route answers 405 with its
  // methods in Allow, which the contract check compares with the document.
  std::vector<Route> everyPath = guarded;
  for (const char* path : {"/health", "/api/v1/auth/register", "/api/v1/auth/login",
                           "/api/v1/auth/refresh", "/api/v1/request-types"}) {
    everyPath.push_back({"GET", path, ""});
  }
  for (const auto& route : everyPath) {
    const std::string path = route.target.substr(0, route.target.find('?'));
    SCOPED_TRACE("DELETE " + path);
    const ApiResponse response = server.Call("DELETE", path);
    EXPECT_EQ(response.status, 405);
    EXPECT_NE(response.Header("Allow"), "");
  }

  // The router answers before any guard: a known path with another method,
  // and every pre-flight request.
  const ApiResponse wrongMethod = server.Call("DELETE", "/api/v1/users/me");
  EXPECT_EQ(wrongMethod.status, 405);
  std::vector<std::string> allowed;
  for (const auto& [name, value] : wrongMethod.headers) {
    if (name == "Allow") {
      allowed.push_back(value);
    }
  }
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed, (std::vector<std::string>{"GET", "GET", "PATCH"}));
  EXPECT_EQ(wrongMethod.body, "");
  const ApiResponse preflight = server.Call("OPTIONS", "/api/v1/requests");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
}

TEST(ContractAnswers, EachRouteAnswersItsOwnErrorWhileTheDatabaseIsDown) {
  PrivateCluster cluster;
  // Without statements run again across the outage: each answer at once.
  ApiServer server(KESTROVA_API_BINARY, cluster.URL(), {"DB_RETRY_WINDOW=0s"});
  const TestUser user = RegisterUser(server);
  cluster.Stop();

  struct Case {
    Route route;
    std::string contentType;
    std::string bodyPrefix;
  };
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<Case> cases{
      {{"POST", "/api/v1/auth/logout", ""}, json, "{\"error\":\"failed to logout\"}\n"},
      {{"PATCH", "/api/v1/users/me", "{\"city\":\"Berlin\"}"},
       json,
       "{\"error\":\"failed to update profile\"}\n"},
      {{"GET", "/api/v1/users/me/roles", ""}, json, "{\"error\":\"failed to get roles\"}\n"},
      {{"GET", "/api/v1/users/me/permissions", ""},
       json,
       "{\"error\":\"failed to get permissions\"}\n"},
      {{"POST", "/api/v1/users/me/delete", "{\"password\":\"correct-horse\"}"},
       json,
       "{\"error\":\"failed to delete account\"}\n"},
      {{"GET", "/api/v1/users/me/export", ""}, json, "{\"error\":\"failed to export data\"}\n"},
      {{"GET", "/api/v1/requests/my", ""}, json, "{\"error\":\"failed to get requests\"}\n"},
      {{"GET", "/api/v1/requests/nearby?lat=1&lon=1", ""},
       json,
       "{\"error\":\"failed to find requests: "},
      {{"GET", "/api/v1/requests/bounds?min_lon=1&min_lat=1&max_lon=2&max_lat=2", ""},
       json,
       "{\"error\":\"failed to find requests: "},
      {{"GET", "/api/v1/requests/1/responses", ""},
       json,
       "{\"error\":\"failed to get responses\"}\n"},
      // The role guard of the moderation routes fails first, in plain text.
      {{"GET", "/api/v1/moderation/requests/pending", ""}, text, "failed to check roles\n"},
      {{"GET", "/api/v1/moderation/requests/my", ""}, text, "failed to check roles\n"},
      {{"POST", "/api/v1/moderation/requests/1/approve", "{}"}, text, "failed to check roles\n"},
      {{"POST", "/api/v1/moderation/requests/1/reject", "{\"comment\":\"no\"}"},
       text,
       "failed to check roles\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.method + " " + c.route.target);
    const ApiResponse response =
        server.CallAs(user.accessToken, c.route.method, c.route.target, c.route.body);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.Header("Content-Type"), c.contentType);
    EXPECT_TRUE(response.body.starts_with(c.bodyPrefix)) << response.body;
  }
}

}  // namespace
}  // namespace kestrova::testing
