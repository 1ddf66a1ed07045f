// Accept errors: running out of descriptors closes the connections idle
// longest and serving goes on; another passing shortage closes nothing; any
// other error ends Serve. The errors are injected at the accept, as the
// kernel reports them, so the rest of the process keeps its descriptors (the
// end-to-end suite runs the real binary under a real descriptor limit).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/accept_faults.hpp"
#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

http::Handler answerDone() {
  return [](http::ResponseWriter& w, http::Request&) -> Task<void> {
    w.Write("done");
    co_return;
  };
}

bool served(RawClient& client) {
  return client.Send(kRequest) && client.ReadResponse(false, 3s).ends_with("done");
}

// Waits until count connections are idle: a client reads its answer a moment
// before the server counts its connection idle.
bool idleCount(TestServer& server, int count) {
  for (int i = 0; i < 400 && server.Server().Connections().idle != count; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  return server.Server().Connections().idle == count;
}

TEST(Descriptors, RunningOutClosesTheLongestIdleConnectionsAndServingGoesOn) {
  struct Case {
    int error;
    std::size_t closed;  // of 40 idle connections, the longest idle first
  };
  // Two failed accepts: an eighth of the idle connections each (5, then 4).
  for (const Case& c : {Case{EMFILE, 9}, Case{ENFILE, 9}, Case{ENOBUFS, 0}}) {
    SCOPED_TRACE(c.error);
    http::AcceptFaults faults;
    TestServer server(answerDone(), [&](http::ServerOptions& o) { o.acceptFaults = &faults; });
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(std::make_unique<RawClient>(server.Port()));
      ASSERT_TRUE(served(*idle.back()));
      // Idle one after the other, so that their order is the order served.
      ASSERT_TRUE(idleCount(server, i + 1));
    }
    // Two accepts fail (the one already waiting may first take the next client).
    faults.FailNext(c.error, 2);
    RawClient trigger(server.Port());
    EXPECT_TRUE(served(trigger));
    for (std::size_t i = 0; i < c.closed; ++i) {
      EXPECT_TRUE(idle[i]->ClosedWithoutData(2s)) << i;
    }
    EXPECT_FALSE(idle[c.closed]->ClosedWithoutData(100ms));
    EXPECT_TRUE(served(*idle[c.closed]));
    EXPECT_TRUE(served(*idle.back()));
    RawClient after(server.Port());
    EXPECT_TRUE(served(after));
    EXPECT_FALSE(server.ServeResult(0ms).has_value()) << "serving ended";
  }
}

// A connection found idle that ends before the server claims it is left
// alone, and the reference the server took on it is given back on the
// connection's own thread, where it may be the last one: a connection freed
// on the accept thread fails the assertion in its destructor.
TEST(Descriptors, AnIdleConnectionEndingBeforeItIsClaimedIsFreedOnItsOwnThread) {
  http::AcceptFaults faults;
  TestServer server(answerDone(), [&](http::ServerOptions& o) { o.acceptFaults = &faults; });
  auto leaving = std::make_unique<RawClient>(server.Port());
  ASSERT_TRUE(served(*leaving));
  ASSERT_TRUE(idleCount(server, 1));
  RawClient staying(server.Port());
  ASSERT_TRUE(served(staying));
  ASSERT_TRUE(idleCount(server, 2));
  std::atomic<int> claims{0};
  std::atomic<bool> ended{false};
  faults.BeforeClaim([&] {
    if (claims.fetch_add(1) > 0) {
      return;
    }
    // The client idle longest goes: its connection's loop ends on its own
    // thread and leaves the registry; a moment later its last own reference
    // is gone, and the server's is the only one left.
    const int idleBefore = server.Server().Connections().idle;
    leaving.reset();
    for (int i = 0; i < 400 && server.Server().Connections().idle != idleBefore - 1; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ended = server.Server().Connections().idle == idleBefore - 1;
    std::this_thread::sleep_for(50ms);
  });
  // The accept after the next client's fails, and the server makes room.
  faults.FailNext(EMFILE, 1);
  RawClient next(server.Port());
  for (int i = 0; i < 400 && claims.load() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(claims.load(), 1) << "the server did not make room";
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(served(next));
  EXPECT_TRUE(served(staying));
  RawClient after(server.Port());
  EXPECT_TRUE(served(after));
  EXPECT_FALSE(server.ServeResult(0ms).has_value()) << "serving ended";
}

TEST(Descriptors, AnAcceptErrorThatIsNoShortageEndsServe) {
  http::AcceptFaults faults;
  TestServer server(answerDone(), [&](http::ServerOptions& o) { o.acceptFaults = &faults; });
  RawClient first(server.Port());
  ASSERT_TRUE(served(first));
  faults.FailNext(EBADF, 1);
  RawClient accepted(server.Port());
  auto result = server.ServeResult(3s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "accept tcp: bad file descriptor");
  // What was accepted before is still served.
  EXPECT_TRUE(served(accepted));
  EXPECT_TRUE(served(first));
}

}  // namespace
}  // namespace kestrova::testing
