// New connections on a newcomers' context wait for their first bytes before
// a connection is made for them: under the read deadline they were accepted
// with, counted as reading, and closed by a shutdown, a close or the end of
// their context like any new connection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/io_threads.hpp"
#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadTimeout = 500ms;
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

class FirstBytes : public ::testing::Test {
 protected:
  IoThreads newcomers{1};
  IoThreads serving{1};
  std::unique_ptr<TestServer> server;

  void SetUp() override { start(100ms); }
  void start(std::chrono::milliseconds grace) {
    server = std::make_unique<TestServer>(
        [](http::ResponseWriter& w, http::Request&) -> Task<void> {
          w.Write("served");
          co_return;
        },
        [this, grace](http::ServerOptions& o) {
          served = false;
          o.readTimeout = kReadTimeout;
          o.shutdownNewConnGrace = grace;
          o.connectionContexts = serving.All();
          o.newcomerContexts = newcomers.All();
        });
  }
  // The accept loop ends first (an accept in progress makes its socket for
  // the newcomers' context), then the contexts go before the server.
  void stop() {
    server->Server().Close();
    EXPECT_TRUE(serveEnded());
  }
  bool serveEnded() {
    served = served || server->ServeResult(5s).has_value();
    return served;
  }
  bool served = false;  // the accept loop of server has ended
  void TearDown() override {
    stop();
    serving.Close();
    newcomers.Close();
    server.reset();
  }

  int reading() { return server->Server().Connections().reading; }
  bool readingBecomes(int n) {
    for (int i = 0; i < 400 && reading() != n; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return reading() == n;
  }
};

// The read deadline runs from acceptance, not from the first bytes: a client
// that sends part of its headers late is cut off when one that sends
// nothing is.
TEST_F(FirstBytes, TheReadDeadlineRunsFromAcceptance) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;  // sent this long after connecting
    std::string_view bytes;
    bool answered;
  };
  const Case cases[] = {
      {"the whole request, late but in time", 250ms, kRequest, true},
      {"part of it, late", 400ms, "GET / HT", false},
      {"nothing at all", 0ms, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connected = Clock::now();
    RawClient client(server->Port());
    if (!c.bytes.empty()) {
      std::this_thread::sleep_until(connected + c.after);
      ASSERT_TRUE(client.Send(c.bytes));
    }
    if (c.answered) {
      EXPECT_TRUE(client.ReadResponse().ends_with("served"));
      continue;
    }
    EXPECT_TRUE(client.ClosedWithoutData(3s));
    // Counted from the first bytes, the late part would have had until 900 ms.
    const auto closedAfter = Clock::now() - connected;
    EXPECT_GE(closedAfter, kReadTimeout - 20ms);
    EXPECT_LT(closedAfter, kReadTimeout + 300ms);
  }
  EXPECT_TRUE(readingBecomes(0));
}

TEST_F(FirstBytes, AWaitingConnectionCountsAsReadingAndAShutdownClosesItAfterTheGrace) {
  RawClient silent(server->Port());
  ASSERT_TRUE(readingBecomes(1));
  const auto began = Clock::now();
  auto stopped = server->Spawn(server->Server().Shutdown(began + 5s));
  EXPECT_TRUE(silent.ClosedWithoutData(2s));
  EXPECT_LT(Clock::now() - began, kReadTimeout) << "closed by the shutdown, not the deadline";
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_EQ(reading(), 0);
}

TEST_F(FirstBytes, ARequestThatBeginsWithinAShutdownsGraceIsServed) {
  stop();
  start(2s);
  RawClient client(server->Port());
  ASSERT_TRUE(readingBecomes(1));
  auto stopped = server->Spawn(server->Server().Shutdown(Clock::now() + 5s));
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "it waits for the newcomer";
  ASSERT_TRUE(client.Send(kRequest));
  const std::string answer = client.ReadUntilClose();
  EXPECT_TRUE(answer.ends_with("served")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
}

TEST_F(FirstBytes, CloseEndsTheWaitingConnectionsAtOnce) {
  RawClient first(server->Port());
  RawClient second(server->Port());
  ASSERT_TRUE(readingBecomes(2));
  const auto began = Clock::now();
  server->Server().Close();
  EXPECT_TRUE(first.ClosedWithoutData(2s));
  EXPECT_TRUE(second.ClosedWithoutData(2s));
  EXPECT_LT(Clock::now() - began, kReadTimeout);
  EXPECT_TRUE(readingBecomes(0));
}

// The newcomers' context goes, within a shutdown's grace, with a socket
// waiting on it: the socket closes and its counts come back, so the
// shutdown completes at once.
TEST_F(FirstBytes, AContextThatGoesWithSocketsWaitingGivesBackTheirCounts) {
  stop();
  start(10s);
  RawClient client(server->Port());
  ASSERT_TRUE(readingBecomes(1));
  auto stopped = server->Spawn(server->Server().Shutdown(Clock::now() + 20s));
  ASSERT_TRUE(serveEnded());
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "the socket waits";
  newcomers.Close();
  EXPECT_TRUE(client.ClosedWithoutData(2s));
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_EQ(reading(), 0);
}

}  // namespace
}  // namespace kestrova::testing
