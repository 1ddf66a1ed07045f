// A connection's life and its ownership: closed, it is freed at once
// whatever it was doing; it is freed on the thread that serves it; a
// hand-over that never runs closes its socket and gives back its counts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/connection.hpp"
#include "internal/platform/io_threads.hpp"
#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One connection served on a context that the test runs itself, with the
// client at the other end of a stream pair.
class OneConnection final : public http::ConnectionHost,
                            public std::enable_shared_from_this<OneConnection> {
 public:
  static std::shared_ptr<OneConnection> Start(asio::io_context& io, http::ServerOptions options) {
    auto host = std::make_shared<OneConnection>(std::move(options));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    host->client_ = fds[1];
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    auto connection = std::make_shared<http::Connection>(host, std::move(socket));
    host->connection_ = connection;
    asio::co_spawn(
        io, [connection = std::move(connection)] { return connection->Run(); }, asio::detached);
    return host;
  }

  explicit OneConnection(http::ServerOptions options) : options_(std::move(options)) {}
  ~OneConnection() override { ::close(client_); }

  const http::ServerOptions& Options() const override { return options_; }
  bool ShuttingDown() const override { return false; }
  void Forget(http::ConnectionBase*) override { forgotten_ = true; }

  std::weak_ptr<http::Connection> Connection() const { return connection_; }
  int Client() const { return client_; }
  void CloseClient() { ::shutdown(client_, SHUT_RDWR); }
  bool Forgotten() const { return forgotten_; }
  void Send(std::string_view bytes) const {
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the client has received so far.
  std::string Received() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(client_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) {
        return received_;
      }
      received_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  http::ServerOptions options_;
  int client_ = -1;
  std::weak_ptr<http::Connection> connection_;
  bool forgotten_ = false;
  std::string received_;
};

http::ServerOptions quickOptions() {
  http::ServerOptions options;
  options.handler = [](http::ResponseWriter& w, http::Request&) -> Task<void> {
    w.Write("done");
    co_return;
  };
  // Far beyond the test's patience: a connection kept alive by a deadline
  // outlives the test's 100 ms.
  options.readTimeout = 30s;
  options.writeTimeout = 30s;
  options.idleTimeout = 30s;
  options.lingerTime = 30s;
  return options;
}

// Runs io until done() holds, at most steps handlers.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, int steps = 1000) {
  for (int i = 0; i < steps && !done(); ++i) {
    if (io.run_one_for(1s) == 0) {
      return done();
    }
  }
  return done();
}

// Closed while it does whatever it does, a connection is freed within
// 100 ms, not once a deadline it armed meanwhile has passed.
TEST(ConnectionLife, AClosedConnectionIsFreedAtOnce) {
  struct Case {
    const char* name;
    std::string sent;
    // Once this holds, the client sends thenSent and the connection is
    // closed a moment later.
    std::function<bool(OneConnection&)> closeWhen;
    std::string thenSent;
    // How long the connection runs between thenSent and its close.
    std::chrono::milliseconds settle;
    bool claimed;  // closed as shutdown does (claimed idle), else as Server::Close does
  };
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"stopping its watch to read a pipelined request", request + request,
       [](OneConnection& c) {
         auto connection = c.Connection().lock();
         return connection && connection->State() == http::ConnState::Idle;
       },
       "", 0ms, true},
      {"lingering after a refusal, past what it drops", "garbage\r\n\r\n",
       [](OneConnection& c) { return c.Received().starts_with("HTTP/1.1 400 Bad Request"); },
       std::string(100 << 10, 'x'), 50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto host = OneConnection::Start(io, quickOptions());
    host->Send(c.sent);
    ASSERT_TRUE(runUntil(io, [&] { return c.closeWhen(*host); }));
    // Sent meanwhile (it may not all fit the socket before it is read), and
    // the connection settles where it waits, having dropped what it drops.
    std::thread sender([&] {
      if (!c.thenSent.empty()) {
        ::send(host->Client(), c.thenSent.data(), c.thenSent.size(), MSG_NOSIGNAL);
      }
    });
    if (c.settle > 0ms) {
      io.run_for(c.settle);
    }
    ASSERT_FALSE(host->Connection().expired());
    auto connection = host->Connection().lock();
    if (c.claimed) {
      ASSERT_TRUE(connection->TryMarkClosing(connection->State()));
      asio::post(io, [connection] { connection->CloseSocket(); });
    } else {
      asio::post(io, [connection] { connection->ForceClose(); });
    }
    connection.reset();
    const auto closed = std::chrono::steady_clock::now();
    io.run_for(100ms);
    EXPECT_TRUE(host->Connection().expired()) << "still alive 100 ms after its close";
    EXPECT_TRUE(host->Forgotten());
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    host->CloseClient();  // ends a send still blocked
    sender.join();
    io.stop();  // what is left pending is dropped with the context
  }
}

// A connection that waits for its next request (its watch's read pending,
// its loop waiting for the read to end) and whose context is destroyed
// unrun is freed with the context: nothing it holds keeps it alive, also
// after it has served one request or a pipelined pair, and a context
// stopped in the middle of a request frees it too.
TEST(ConnectionLife, AConnectionIsFreedWithTheContextThatDropsItUnrun) {
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::size_t answers;  // awaited before the context is dropped
  };
  const std::vector<Case> cases = {
      {"before any request", "", 0},
      {"idle after one answer", request, 1},
      {"idle after a pipelined pair", request + request, 2},
      {"with half a request read", request + "GET /b HTTP/1.1\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<http::Connection> connection;
    std::shared_ptr<OneConnection> host;
    {
      asio::io_context io;
      host = OneConnection::Start(io, quickOptions());
      connection = host->Connection();
      host->Send(c.sent);
      auto answers = [&] {
        const std::string received = host->Received();
        std::size_t n = 0;
        for (auto at = received.find("done"); at != std::string::npos;
             at = received.find("done", at + 1)) {
          ++n;
        }
        return n;
      };
      ASSERT_TRUE(runUntil(io, [&] {
        auto alive = connection.lock();
        return answers() == c.answers && alive && alive->State() != http::ConnState::Active;
      }));
      io.run_for(20ms);  // settles where it waits
      ASSERT_FALSE(connection.expired());
      io.stop();
    }
    EXPECT_TRUE(connection.expired()) << "alive after its context is gone";
    EXPECT_TRUE(host->Forgotten());
  }
}

// Eviction (room for one client connection: each new client has the one
// idle longest closed) and counting walk the connections while they end; a
// walk that held the last reference would free one off its thread, which
// test builds assert in the destructor.
TEST(ConnectionLife, EvictionAndCountingNeverFreeAConnectionOffItsThread) {
  // Destroyed before the server (once it has stopped accepting), with what
  // they still hold: a connection keeps the server's state alive, whose
  // timers are on the server's context.
  std::optional<IoThreads> contexts(std::in_place, 2);
  TestServer server(
      [](http::ResponseWriter& w, http::Request&) -> Task<void> {
        w.Write("done");
        co_return;
      },
      [&contexts](http::ServerOptions& o) {
        o.connectionContexts = contexts->All();
        o.reservedDescriptors = std::size_t{1} << 30;  // leaves room for one
      });
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread counting([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      auto counts = server.Server().Connections();
      EXPECT_LE(counts.reading + counts.active + counts.idle, 2);
      ++walks;
    }
  });
  std::unique_ptr<RawClient> previous;
  for (int i = 0; i < 100; ++i) {
    auto next = std::make_unique<RawClient>(server.Port());
    ASSERT_TRUE(next->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(next->ReadResponse(false, 3s).ends_with("done")) << "client " << i;
    if (previous) {
      EXPECT_TRUE(previous->ClosedWithoutData(2s)) << "client " << i - 1 << " was evicted";
    }
    previous = std::move(next);
  }
  stop = true;
  counting.join();
  EXPECT_GT(walks.load(), 0);
  previous.reset();
  // The accept loop ends first (its next accept is bound to a context).
  server.Server().Close();
  ASSERT_TRUE(server.ServeResult(5s).has_value());
  contexts.reset();
}

// A connection read on a newcomers' context moves on to a serving context
// that never runs it: dropping the hand-over with that context closes the
// client's socket and gives back the counts, so a shutdown then completes.
TEST(ConnectionLife, AHandOverThatNeverRunsClosesItsSocketAndGivesBackItsCounts) {
  IoThreads newcomers(1);
  std::optional<asio::io_context> serving(std::in_place, 1);
  TestServer server(
      [](http::ResponseWriter& w, http::Request&) -> Task<void> {
        w.Write("done");
        co_return;
      },
      [&](http::ServerOptions& o) {
        o.connectionContexts = {&*serving};
        o.newcomerContexts = newcomers.All();
      });
  auto reading = [&server] { return server.Server().Connections().reading; };
  RawClient client(server.Port());
  for (int i = 0; i < 400 && reading() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(reading(), 1) << "the connection is read on the newcomers' context";
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 400 && reading() != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(reading(), 0) << "handed over";
  std::this_thread::sleep_for(20ms);  // the hand-over is posted right after

  serving.reset();  // with the hand-over still in its queue
  EXPECT_TRUE(client.ClosedWithoutData(2s));
  auto stopped = server.Spawn(server.Server().Shutdown(std::chrono::steady_clock::now() + 2s));
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  Status status = stopped.get();
  EXPECT_TRUE(status.has_value()) << status.error().message();
}

}  // namespace
}  // namespace kestrova::testing
