// The real binary through a database outage: while the cluster is down the
// endpoints that need it fail promptly with their own error answers and
// /health keeps answering; once the cluster is back, the same process serves
// again by itself and still stops gracefully.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A call made while the database is down, and the answer it must get.
struct OutageCall {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string errorPrefix;  // of the JSON "error" text
};

TEST(DatabaseOutage, RequestsFailPromptlyDuringTheOutageAndSucceedAgainAfterIt) {
  PrivateCluster cluster;
  // Each call runs its statements again for 2 s before it fails.
  ApiServer server(KESTROVA_API_BINARY, cluster.URL(), {"DB_RETRY_WINDOW=2s"});

  const ApiResponse typesBefore = server.Call("GET", "/api/v1/request-types");
  ASSERT_EQ(typesBefore.status, 200) << typesBefore.body;
  ASSERT_EQ(typesBefore.Json().as_array().size(), 8u) << typesBefore.body;
  const TestUser user = RegisterUser(server);
  ASSERT_EQ(
      server.Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password)).status,
      200);

  cluster.Stop();

  const std::vector<OutageCall> calls{
      {"request types", "GET", "/api/v1/request-types", "", 500, "failed to get request types"},
      {"register", "POST", "/api/v1/auth/register",
       "{\"email\":\"outage@example.test\",\"password\":\"correct-horse\",\"first_name\":\"Ada\","
       "\"last_name\":\"Lovelace\"}",
       400, "failed to check email: "},
      {"login", "POST", "/api/v1/auth/login", Credentials(user.email, user.password), 401,
       "invalid email or password"},
  };
  // The first round meets the pooled sessions the shutdown ended, the later
  // ones a server that refuses new connections; more failed calls than the
  // pool has connections show that a failed connect gives its slot back.
  for (int round = 0; round < 10; ++round) {
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name + ", round " + std::to_string(round));
      const auto started = Clock::now();
      const ApiResponse response = server.Call(call.method, call.target, call.body);
      EXPECT_LT(Clock::now() - started, 5s);
      EXPECT_EQ(response.status, call.status) << response.body;
      EXPECT_TRUE(response.Error().starts_with(call.errorPrefix)) << response.body;
    }
    EXPECT_EQ(server.Call("GET", "/health").status, 200);
  }

  cluster.Start();

  // The pool opens fresh sessions on demand: no restart of the process.
  const auto deadline = Clock::now() + 30s;
  ApiResponse types;
  for (int attempt = 0; attempt < 300 && Clock::now() < deadline; ++attempt) {
    types = server.Call("GET", "/api/v1/request-types");
    if (types.status == 200) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(types.status, 200) << types.body;
  EXPECT_EQ(types.body, typesBefore.body);
  const ApiResponse login =
      server.Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password));
  EXPECT_EQ(login.status, 200) << login.body;
  const TestUser later = RegisterUser(server);
  EXPECT_EQ(server.CallAs(later.accessToken, "GET", "/api/v1/auth/me").status, 200);

  ExpectGracefulStop(server.Process());
}

}  // namespace
}  // namespace kestrova::testing
