// The real binary: start-up and shutdown log lines, exit statuses, and the
// wire answers of the routes that need no account.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Runs the service as a child process on a free loopback port and judges it from outside, by its
// log lines, its exit status and the exact bytes on a raw socket. A test builds the settings,
// starts the process, waits for the listening line and connects. Before sending a signal it waits
// until the process catches signals, and then it waits for the exit before reading the final log.
// The temporary directory belongs to the fixture and is removed after the test's own locals are
// gone.
class ServiceProcess : public ::testing::Test {
 protected:
  ~ServiceProcess() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> entries) {
    return std::make_unique<ChildProcess>(KESTROVA_API_BINARY, ServiceEnvironment(entries), dir_);
  }
  // Without the secret the variable is left out altogether, not set to empty, which is how the
  // start-up failure test gets a configuration error.
  std::vector<std::string> Settings(std::uint16_t port, bool withSecret = true) {
    std::vector<std::string> s{"APP_HOST=127.0.0.1", "APP_PORT=" + std::to_string(port),
                               "APP_ENV=e2e", "DATABASE_URL=" + TestDatabaseURL()};
    if (withSecret) {
      s.push_back("JWT_SECRET=e2e-signing-secret");
    }
    return s;
  }
  // The messages of the captured lines, after the date and time.
  static std::vector<std::string> Messages(ChildProcess& p) {
    static const std::regex stamp("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (.*)");
    std::vector<std::string> out;
    for (const auto& line : p.Lines()) {
      std::smatch m;
      // A line without a stamp is marked and kept, not dropped, so that the positions in the
      // result still match the output and a stray line fails the comparison.
      out.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "UNSTAMPED " + line);
    }
    return out;
  }

  std::string dir_ = MakeTempDir();
};

// The listening line comes just before the socket listens: connect with a
// bounded retry.
std::unique_ptr<RawClient> connectWithin(std::uint16_t port, std::chrono::milliseconds limit) {
  // The steady clock isn't affected by changes to the system time. The deadline is checked only
  // after a failed attempt, so at least one connection is tried even with a limit of zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      return std::make_unique<RawClient>(port);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // Passes on the last connection error, so the test fails with the real cause.
        throw;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

// There is no Connection header, and HTTP/1.1 keeps connections open by default, so several of
// these can follow one another on one client.
std::string request(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: e2e\r\n\r\n";
}

TEST_F(ServiceProcess, ServesHealthAndStopsGracefullyOnEitherSignal) {
  // A signal ends the process, so each pass starts its own. The second value is the signal's name
  // as the log writes it.
  for (auto [signal, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    std::uint16_t port = FreeLoopbackPort();
    auto service = Start(Settings(port));
    ASSERT_TRUE(service->WaitForLine("Server listening on", 20s))
        << ::testing::PrintToString(Messages(*service));

    auto connection = connectWithin(port, 5s);
    RawClient& client = *connection;
    client.Send(request("GET", "/health"));
    // Only the date varies between runs. Everything else is compared byte for byte, including the
    // order of the headers.
    EXPECT_EQ(MaskDate(client.ReadResponse()),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nOK");
    client.Send(request("POST", "/health"));
    EXPECT_EQ(MaskDate(client.ReadResponse()),
              "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nDate: <date>\r\n"
              "Content-Length: 0\r\n\r\n");
    client.Send(request("OPTIONS", "/nowhere"));
    EXPECT_EQ(MaskDate(client.ReadResponse()), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
    client.Send(request("GET", "/api/v1/"));
    EXPECT_EQ(MaskDate(client.ReadResponse()),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
              "404 page not found\n");
    // The client may have its answer before the request is logged. Waiting for this line keeps the
    // shutdown message from taking its place in the numbered checks below.
    ASSERT_TRUE(service->WaitForLine("GET /api/v1/ 404 ", 5s));

    // A signal that arrives before its handler is installed would kill the process by default,
    // with no graceful shutdown to observe.
    ASSERT_TRUE(AwaitSignalsCaught(service->Pid(), 5s));
    service->Signal(signal);
    EXPECT_TRUE(client.ClosedWithoutData(5s));  // idle keep-alive connections close at once
    EXPECT_EQ(service->Wait(35s), 0);
    auto messages = Messages(*service);
    // Three start-up lines, four requests, the signal and the final line make nine. More are
    // allowed before the last, which is why that one is read from the back. Index 6 is the 404
    // line already awaited above.
    ASSERT_GE(messages.size(), 9u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "Starting server in e2e mode");
    EXPECT_EQ(messages[1], "Connected to database");
    EXPECT_EQ(messages[2], "Server listening on 127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(std::regex_match(messages[3], std::regex("GET /health 200 [0-9.]+(ns|µs|ms|s)")));
    EXPECT_TRUE(messages[4].starts_with("POST /health 405 "));
    EXPECT_TRUE(messages[5].starts_with("OPTIONS /nowhere 204 "));
    EXPECT_EQ(messages[7], std::string("Received signal ") + name + ", starting graceful shutdown");
    EXPECT_EQ(messages.back(), "Server stopped gracefully");
  }
}

TEST_F(ServiceProcess, RequestInProgressFinishesAndASecondSignalChangesNothing) {
  std::uint16_t port = FreeLoopbackPort();
  auto service = Start(Settings(port));
  ASSERT_TRUE(service->WaitForLine("Server listening on", 20s));
  auto connection = connectWithin(port, 5s);
  RawClient& client = *connection;
  // An answer first, so that the connection has been accepted (a client
  // still waiting in the listen queue when the signal comes is let go).
  client.Send(request("GET", "/health"));
  ASSERT_TRUE(client.ReadResponse().ends_with("\r\n\r\nOK"));
  // A slow upload keeps the request in progress.
  client.Send("POST /health HTTP/1.1\r\nHost: e2e\r\nContent-Length: 6\r\n\r\nabc");
  // At this point three of the six announced body bytes have been sent, so the server can't finish
  // reading the request.
  ASSERT_TRUE(AwaitSignalsCaught(service->Pid(), 5s));
  service->Signal(SIGTERM);
  // The second signal must come after the first has been logged; sent together, the two could be
  // handled in either order.
  ASSERT_TRUE(service->WaitForLine("starting graceful shutdown", 5s));
  service->Signal(SIGINT);
  // No value means that the process is still running, so neither signal has cut off the open
  // request.
  EXPECT_EQ(service->Wait(300ms), std::nullopt);
  // The last three bytes complete the announced length of six and let the request finish.
  client.Send("def");
  // Compared with the same answer in normal running, this one adds "Connection: close", and the
  // read ends only when the server has closed the connection.
  EXPECT_EQ(MaskDate(client.ReadUntilClose()),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nDate: <date>\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(service->Wait(35s), 0);
  auto messages = Messages(*service);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const auto& m) { return m.starts_with("Received signal"); }),
            1);
  EXPECT_EQ(messages.back(), "Server stopped gracefully");
  // After the exit nothing listens on the port, so the connection attempt in the constructor must
  // fail.
  EXPECT_THROW(RawClient refused(port), std::runtime_error);
}

TEST_F(ServiceProcess, StartUpFailuresExitWithOneLineAndStatusOne) {
  std::uint16_t port = FreeLoopbackPort();
  struct Case {
    std::vector<std::string> settings;
    std::string lastLinePrefix;
  };
  auto noSecret = Settings(port, false);
  std::vector<std::string> noDatabase{
      "APP_HOST=127.0.0.1", "APP_PORT=" + std::to_string(port), "JWT_SECRET=x",
      "DATABASE_URL=postgres://postgres@127.0.0.1:" + std::to_string(FreeLoopbackPort()) +
          "/none?connect_timeout=3"};
  auto badProxy = Settings(port);
  badProxy.push_back("TRUSTED_PROXIES=10.0.0.0/8,proxy.internal");
  auto badThreads = Settings(port);
  badThreads.push_back("IO_THREADS=abc");
  for (const auto& c :
       {Case{noSecret, "failed to load config: "},
        Case{badProxy,
             "failed to load config: TRUSTED_PROXIES must be IP addresses and CIDR ranges, "
             "comma-separated, not \"proxy.internal\""},
        Case{
            badThreads,
            "failed to load config: IO_THREADS must be a whole number from 1 to 1024, not \"abc\""},
        Case{noDatabase, "failed to connect to database: failed to ping database: "}}) {
    auto service = Start(c.settings);
    EXPECT_EQ(service->Wait(30s), 1);
    auto messages = Messages(*service);
    // A database client's message may continue on further lines.
    std::erase_if(messages, [](const auto& m) { return m.starts_with("UNSTAMPED "); });
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with(c.lastLinePrefix)) << messages.back();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const auto& m) { return m.starts_with("Server listening"); }),
              0);
  }
}

TEST_F(ServiceProcess, AddressInUseIsAServerErrorAfterTheListeningLine) {
  // The port in the zeroed address stays 0, so bind picks a free one, and getsockname reads it
  // back afterwards.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket has to listen and stay open until the child has exited; closing it earlier would
  // free the port and let the service start.
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t port = ntohs(addr.sin_port);

  auto service = Start(Settings(port));
  EXPECT_EQ(service->Wait(30s), 1);
  ::close(holder);
  auto messages = Messages(*service);
  ASSERT_GE(messages.size(), 2u);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The announcement is logged before the bind is tried, so it appears even though the address is
  // taken, directly followed by the error.
  EXPECT_EQ(messages[messages.size() - 2], "Server listening on " + address);
  EXPECT_EQ(messages.back(),
            "server error: listen tcp " + address + ": bind: address already in use");
}

// A port that is no number from 0 to 65535 cannot be listened on: it neither
// wraps round to another port nor is looked up as a service name.
TEST_F(ServiceProcess, PortThatIsNoNumberIsAServerError) {
  for (const std::string port : {"99999", "abc"}) {
    SCOPED_TRACE(port);
    auto settings = Settings(0);
    settings[1] = "APP_PORT=" + port;
    auto service = Start(settings);
    EXPECT_EQ(service->Wait(30s), 1);
    auto messages = Messages(*service);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "Server listening on 127.0.0.1:" + port);
    EXPECT_EQ(messages.back(), "server error: listen tcp: address 127.0.0.1:" + port +
                                   ": invalid port \"" + port + "\" (a number from 0 to 65535)");
  }
}

}  // namespace
}  // namespace kestrova::testing
