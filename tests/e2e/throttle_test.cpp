// Throttling of registration, log-in and refresh in the real binary: off
// unless switched on; per client address (the peer, or the client a trusted
// proxy names) with 429 and Retry-After; per e-mail and client network after
// failed log-ins, shared through the database by every instance, taken
// before the password is checked, and sparing the account's own networks
// from the e-mail's count over all of them; a bounded client table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/api_client.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/http_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogin = "/api/v1/auth/login";
constexpr std::string_view kRegister = "/api/v1/auth/register";
constexpr std::string_view kRefresh = "/api/v1/auth/refresh";

// A registration the service refuses before the database ("email is
// required"): the cheapest request the throttle guards.
ApiResponse cheapRequest(const ApiServer& server, std::string_view source,
                         const std::vector<std::string>& headers = {}) {
  return server.CallFrom(source, "POST", kRegister, "{}", headers);
}

void expectRefused(const ApiResponse& response, const std::string& retryAfter,
                   const std::string& label) {
  EXPECT_EQ(response.status, 429) << label;
  EXPECT_EQ(response.Header("Retry-After"), retryAfter) << label;
  EXPECT_EQ(response.Header("Content-Type"), "application/json") << label;
  EXPECT_EQ(response.body, "{\"error\":\"too many requests\"}\n") << label;
}

std::string unknownEmail() {
  return "nobody-" + UniqueSuffix() + "@example.test";
}

TEST(Throttle, OffByDefaultEveryLogInReachesTheHandler) {
  ApiServer server(KESTROVA_API_BINARY);
  const std::string email = unknownEmail();
  std::atomic<int> unauthorized{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const ApiResponse response =
            server.CallFrom("127.0.0.1", "POST", kLogin, Credentials(email, "wrong-password"));
        (response.status == 401 && response.Error() == "invalid email or password" ? unauthorized
                                                                                   : other)
            .fetch_add(1);
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  // 200 failures from one address for one e-mail: neither limit is there.
  EXPECT_EQ(unauthorized.load(), 200);
  EXPECT_EQ(other.load(), 0);
}

TEST(Throttle, OneAddressIsHeldToItsRateWhileAnotherIsServed) {
  const std::uint16_t adminPort = FreeLoopbackPort();
  ApiServer server(KESTROVA_API_BINARY, "",
                   {"RATE_LIMIT_ENABLED=true", "RATE_LIMIT_REQUESTS_PER_MINUTE=60",
                    "RATE_LIMIT_BURST=3", "ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort)});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cheapRequest(server, "127.0.0.1").status, 400) << "within the burst, " << i;
  }
  // The burst is spent: the three routes share the address's bucket, and
  // the request is refused before its body is looked at.
  expectRefused(cheapRequest(server, "127.0.0.1"), "1", "register");
  expectRefused(server.CallFrom("127.0.0.1", "POST", kLogin, Credentials(unknownEmail(), "x")), "1",
                "login");
  expectRefused(server.CallFrom("127.0.0.1", "POST", kRefresh, "not json"), "1", "refresh");
  {
    // On a kept-alive connection the refusal ends the connection: its body
    // is never read.
    RawClient client(server.Port());
    ASSERT_TRUE(
        client.Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n"
                    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    const std::string answer = client.ReadResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.ClosedWithoutData());
  }

  // Another address is served at once; other routes are not limited.
  EXPECT_EQ(cheapRequest(server, "127.0.0.2").status, 400);
  EXPECT_EQ(server.CallFrom("127.0.0.1", "GET", "/health").status, 200);
  EXPECT_EQ(server.CallFrom("127.0.0.1", "GET", "/api/v1/request-types").status, 200);
  EXPECT_EQ(server.CallFrom("127.0.0.1", "GET", "/api/v1/users/me").status, 401);

  // The refusals took nothing: a second later one request goes through.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(cheapRequest(server, "127.0.0.1").status, 400);
  expectRefused(cheapRequest(server, "127.0.0.1"), "1", "after the one token");

  const ApiResponse scrape = server.CallOn(adminPort, "GET", "/metrics");
  EXPECT_NE(scrape.body.find("kestrova_throttle_refusals_total{route=\"/api/v1/auth/register\","
                             "reason=\"client_rate\"} 2\n"),
            std::string::npos)
      << scrape.body;
  EXPECT_NE(scrape.body.find("kestrova_throttle_refusals_total{route=\"/api/v1/auth/login\","
                             "reason=\"client_rate\"} 2\n"),
            std::string::npos);
}

// As fast as one client can send: admitted is the burst plus the rate over
// the time taken, give or take one.
TEST(Throttle, AClientSendingAsFastAsItCanGetsTheConfiguredRate) {
  ApiServer server(
      KESTROVA_API_BINARY, "",
      {"RATE_LIMIT_ENABLED=true", "RATE_LIMIT_REQUESTS_PER_MINUTE=600", "RATE_LIMIT_BURST=2"});
  int admitted = 0;
  int refused = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 5000 && Clock::now() - start < 2s; ++i) {
    const int status = cheapRequest(server, "127.0.0.3").status;
    ASSERT_TRUE(status == 400 || status == 429) << status;
    (status == 400 ? admitted : refused) += 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GT(refused, 0);
  EXPECT_GE(admitted, 2 + static_cast<int>(seconds * 10) - 1) << seconds << " s";
  EXPECT_LE(admitted, 2 + static_cast<int>(seconds * 10) + 1) << seconds << " s";
}

TEST(Throttle, ForwardedForIsHonouredOnlyFromATrustedPeer) {
  ApiServer server(KESTROVA_API_BINARY, "",
                   {"RATE_LIMIT_ENABLED=true", "RATE_LIMIT_REQUESTS_PER_MINUTE=1",
                    "RATE_LIMIT_BURST=2", "TRUSTED_PROXIES=127.0.0.1, ::1"});
  const auto via = [](const std::string& forwardedFor) {
    return std::vector<std::string>{"X-Forwarded-For: " + forwardedFor};
  };
  // Through the trusted proxy, the client it names has the bucket.
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", via("203.0.113.5")).status, 400);
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", via("203.0.113.5")).status, 400);
  expectRefused(cheapRequest(server, "127.0.0.1", via("203.0.113.5")), "60", "client spent");
  // Entries the client wrote itself, left of the proxy's, change nothing.
  expectRefused(cheapRequest(server, "127.0.0.1", via("198.51.100.1, 203.0.113.5")), "60",
                "spoofed left-hand entry");
  expectRefused(cheapRequest(server, "127.0.0.1",
                             {"X-Forwarded-For: 198.51.100.2", "X-Forwarded-For: 203.0.113.5"}),
                "60", "spoofed earlier field");
  // True-Client-IP and X-Real-IP are not read.
  expectRefused(cheapRequest(server, "127.0.0.1",
                             {"X-Forwarded-For: 203.0.113.5", "X-Real-IP: 198.51.100.3",
                              "True-Client-IP: 198.51.100.3"}),
                "60", "other headers");
  // Another client behind the same proxy is served.
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", via("203.0.113.6")).status, 400);

  // An untrusted peer is limited by its own address, whatever it claims.
  EXPECT_EQ(cheapRequest(server, "127.0.0.4", via("192.0.2.1")).status, 400);
  EXPECT_EQ(cheapRequest(server, "127.0.0.4", via("192.0.2.2")).status, 400);
  expectRefused(cheapRequest(server, "127.0.0.4", via("192.0.2.3")), "60", "untrusted peer");

  // A malformed header from the trusted proxy: the proxy's own address.
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", via("203.0.113.9, garbage")).status, 400);
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", via("")).status, 400);
  expectRefused(cheapRequest(server, "127.0.0.1", via("203.0.113.10:5000")), "60",
                "malformed, counted under the proxy");
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", via("203.0.113.10")).status, 400)
      << "the same client, well-formed, has a bucket of its own";
}

TEST(Throttle, TheClientTableForgetsTheLeastRecentlySeen) {
  ApiServer server(
      KESTROVA_API_BINARY, "",
      {"RATE_LIMIT_ENABLED=true", "RATE_LIMIT_REQUESTS_PER_MINUTE=1", "RATE_LIMIT_BURST=1",
       "RATE_LIMIT_MAX_CLIENTS=50", "TRUSTED_PROXIES=127.0.0.1"});
  const auto from = [](int n) {
    return std::vector<std::string>{"X-Forwarded-For: 10.1." + std::to_string(n / 256) + "." +
                                    std::to_string(n % 256)};
  };
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", from(0)).status, 400);
  expectRefused(cheapRequest(server, "127.0.0.1", from(0)), "60", "held");
  // 500 other clients later, client 0 has been forgotten: it starts afresh.
  for (int n = 1; n <= 500; ++n) {
    ASSERT_EQ(cheapRequest(server, "127.0.0.1", from(n)).status, 400) << n;
  }
  EXPECT_EQ(cheapRequest(server, "127.0.0.1", from(0)).status, 400);
  // The most recent clients are still held.
  expectRefused(cheapRequest(server, "127.0.0.1", from(500)), "60", "recent client");
}

// Failed log-ins of one e-mail, counted in the database: two instances share
// the count and the delay, which doubles and ends with a successful log-in.
TEST(Throttle, FailedLogInsDelayAnEmailAcrossInstances) {
  const std::vector<std::string> settings = {
      "RATE_LIMIT_ENABLED=true", "RATE_LIMIT_REQUESTS_PER_MINUTE=6000", "RATE_LIMIT_BURST=1000",
      "LOGIN_FAILURES_BEFORE_DELAY=3"};
  ApiServer first(KESTROVA_API_BINARY, "", settings);
  ApiServer second(KESTROVA_API_BINARY, "", settings);
  const TestUser user = RegisterUser(first);
  const auto login = [&](const ApiServer& server, const std::string& password) {
    return server.Call("POST", kLogin, Credentials(user.email, password));
  };

  EXPECT_EQ(login(first, "wrong-1").status, 401);
  EXPECT_EQ(login(second, "wrong-2").status, 401);
  EXPECT_EQ(login(first, "wrong-3").status, 401) << "the third failure is still answered";
  // From now on the e-mail waits, on either instance, and the right
  // password is not checked during the wait either.
  expectRefused(login(second, user.password), "1", "after three failures");
  expectRefused(login(first, "wrong-4"), "1", "first instance");
  // Another spelling is another account (log-in looks e-mails up exactly).
  EXPECT_EQ(first.Call("POST", kLogin, Credentials("X" + user.email, "wrong")).status, 401);

  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(login(second, "wrong-5").status, 401);
  expectRefused(login(first, user.password), "2", "the delay doubles");
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(login(first, user.password).status, 200);

  // The success cleared the count: three more failures before any delay.
  EXPECT_EQ(login(second, "wrong-6").status, 401);
  EXPECT_EQ(login(first, "wrong-7").status, 401);
  EXPECT_EQ(login(second, user.password).status, 200);

  // An e-mail nobody registered is delayed the same way, so the delay does
  // not tell which e-mails have accounts.
  const std::string nobody = unknownEmail();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(second.Call("POST", kLogin, Credentials(nobody, "x")).status, 401) << i;
  }
  expectRefused(first.Call("POST", kLogin, Credentials(nobody, "x")), "1", "unknown e-mail");
}

// An attack on one account from many networks slows every unfamiliar
// network, but the owner, on a network it logged in from before, is served.
TEST(Throttle, TheOwnerLogsInFromItsOwnNetworkDuringAnAttack) {
  ApiServer server(KESTROVA_API_BINARY, "",
                   {"RATE_LIMIT_ENABLED=true", "RATE_LIMIT_REQUESTS_PER_MINUTE=60000",
                    "RATE_LIMIT_BURST=10000", "LOGIN_FAILURES_BEFORE_DELAY=3"});
  const TestUser owner = RegisterUser(server);
  const auto login = [&](std::string_view from, const std::string& password) {
    return server.CallFrom(from, "POST", kLogin, Credentials(owner.email, password));
  };
  ASSERT_EQ(login("127.0.0.1", owner.password).status, 200);

  // Three guesses from each of eight other networks: 24, twice the e-mail's
  // limit of 12 over unfamiliar networks.
  const auto attack = [&] {
    for (int network = 1; network <= 8; ++network) {
      for (int guess = 0; guess < 3; ++guess) {
        const int status = login("127.0." + std::to_string(network) + ".9", "guess").status;
        EXPECT_TRUE(status == 401 || status == 429) << status;
      }
    }
  };
  attack();
  // The unfamiliar networks first, while the e-mail's delay (1 s or more
  // from its last counted guess; refused guesses are quick) surely holds.
  EXPECT_EQ(login("127.0.1.9", owner.password).status, 429) << "an attacking network";
  EXPECT_EQ(login("127.0.50.1", owner.password).status, 429) << "a network never used";
  EXPECT_EQ(login("127.0.0.1", owner.password).status, 200) << "the owner's own address";
  EXPECT_EQ(login("127.0.0.77", owner.password).status, 200) << "the owner's own network";
  // Another account is untouched by it all.
  const TestUser other = RegisterUser(server);
  EXPECT_EQ(
      server.CallFrom("127.0.1.9", "POST", kLogin, Credentials(other.email, other.password)).status,
      200);
  attack();
  EXPECT_EQ(login("127.0.0.1", owner.password).status, 200) << "still, as the attack goes on";
}

// Simultaneous wrong log-ins are each taken from the count before their
// password is checked: no more than the threshold reach the check.
TEST(Throttle, SimultaneousGuessesPassNoMoreThanTheThresholdToThePasswordCheck) {
  const std::uint16_t adminPort = FreeLoopbackPort();
  ApiServer server(
      KESTROVA_API_BINARY, "",
      {"RATE_LIMIT_ENABLED=true", "RATE_LIMIT_REQUESTS_PER_MINUTE=60000", "RATE_LIMIT_BURST=10000",
       "LOGIN_FAILURES_BEFORE_DELAY=5", "ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort)});
  const TestUser user = RegisterUser(server);
  const auto verifications = [&] {
    const std::string scrape = server.CallOn(adminPort, "GET", "/metrics").body;
    const std::string series =
        "kestrova_password_operation_duration_seconds_count{operation=\"verify\"} ";
    const std::size_t at = scrape.find(series);
    return at == std::string::npos ? 0 : std::stol(scrape.substr(at + series.size()));
  };
  const long before = verifications();

  const std::string body = Credentials(user.email, "a-wrong-guess");
  const std::string request =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(
        std::make_unique<RawClient>(server.Port(), "127.0.0." + std::to_string(1 + i % 4)));
  }
  for (auto& client : clients) {
    ASSERT_TRUE(client->Send(request));
  }
  int checked = 0;
  int refused = 0;
  for (auto& client : clients) {
    const std::string answer = client->ReadResponse(false, std::chrono::seconds(30));
    (answer.starts_with("HTTP/1.1 401 ") ? checked : refused) += 1;
    if (!answer.starts_with("HTTP/1.1 401 ")) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 429 ")) << answer;
    }
  }
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(refused, 35);
  EXPECT_EQ(verifications() - before, 5);
  const std::string scrape = server.CallOn(adminPort, "GET", "/metrics").body;
  EXPECT_NE(scrape.find("kestrova_throttle_refusals_total{route=\"/api/v1/auth/login\","
                        "reason=\"login_failures\"} 35\n"),
            std::string::npos)
      << scrape;
}

}  // namespace
}  // namespace kestrova::testing
