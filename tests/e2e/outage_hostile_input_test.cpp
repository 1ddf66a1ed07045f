// The real binary under hostile clients: garbage, truncated and oversized
// requests, input that never ends, connections left idle or fed a byte at a
// time, descriptors running out, all while ordinary API calls keep being
// answered; afterwards the process still answers /health and stops
// gracefully. And a request held on a lock past the shutdown deadline.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/http_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new PrivateCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    server_ = std::make_unique<ApiServer>(KESTROVA_API_BINARY, cluster_->URL());
    user_ = RegisterUser(*server_);
  }

  // Ordinary calls that must keep succeeding, each answered within a few seconds.
  void CallNormally(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const auto& [token, target] :
           {std::pair{std::string(), "/api/v1/request-types"},
            std::pair{user_.accessToken, "/api/v1/auth/me"}, std::pair{std::string(), "/health"}}) {
        const auto started = Clock::now();
        const ApiResponse response = server_->CallAs(token, "GET", target);
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        EXPECT_LT(Clock::now() - started, 5s) << target;
      }
    }
    const ApiResponse login =
        server_->Call("POST", "/api/v1/auth/login", Credentials(user_.email, user_.password));
    EXPECT_EQ(login.status, 200) << login.body;
  }

  static PrivateCluster* cluster_;
  std::unique_ptr<ApiServer> server_;
  TestUser user_;
};

PrivateCluster* HostileInput::cluster_ = nullptr;

// Runs job on a thread of its own, joined on every way out; an exception
// becomes a test failure.
std::jthread spawn(std::string name, std::function<void()> job) {
  return std::jthread([name = std::move(name), job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  });
}

// Deterministic bytes of every value, some of them line ends.
std::string garbage(unsigned seed, std::size_t size) {
  std::string bytes;
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    const unsigned value = state >> 24;
    bytes.push_back(value % 16 == 0 ? '\n' : static_cast<char>(value));
  }
  return bytes;
}

// What a refused or dropped request may get back: nothing, or an error answer.
bool refusedOrDropped(const std::string& answer) {
  static const std::regex refusal("HTTP/1\\.1 [45][0-9][0-9] [^\r]*\r\n[\\s\\S]*");
  return answer.empty() || std::regex_match(answer, refusal);
}

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(HostileInput, RefusedAndBrokenRequestsLeaveOrdinaryCallsUnharmed) {
  const std::uint16_t port = server_->Port();
  const std::string login = Credentials(user_.email, user_.password);
  const std::string loginRequest =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(login.size()) + "\r\n\r\n" + login;

  std::vector<std::jthread> attackers;
  attackers.push_back(spawn("garbage", [port] {
    for (unsigned i = 0; i < 40; ++i) {
      RawClient client(port);
      client.Send(garbage(i, 1 + (i * 997) % 8192));
      client.ShutdownWrite();
      const std::string answer = client.ReadUntilClose(10s);
      EXPECT_TRUE(refusedOrDropped(answer)) << "seed " << i << ": " << statusLine(answer);
    }
  }));
  attackers.push_back(spawn("truncated", [port, loginRequest] {
    // Cut inside the request line, the headers, the blank line and the body.
    for (std::size_t cut : {std::size_t{3}, std::size_t{20}, std::size_t{60},
                            loginRequest.find("\r\n\r\n") + 2, loginRequest.size() - 5}) {
      RawClient client(port);
      client.Send(std::string_view(loginRequest).substr(0, cut));
      client.ShutdownWrite();
      const std::string answer = client.ReadUntilClose(10s);
      EXPECT_TRUE(refusedOrDropped(answer)) << "cut at " << cut << ": " << statusLine(answer);
    }
  }));
  attackers.push_back(spawn("oversized", [port] {
    struct Oversized {
      std::string name;
      std::string request;
      std::string status;
    };
    std::string manyHeaders;
    for (int i = 0; i < 80000; ++i) {
      manyHeaders += "X-H" + std::to_string(i) + ": value\r\n";
    }
    const std::string bigBody(std::size_t{1} << 20 | 1, 'x');
    const std::vector<Oversized> cases{
        {"one huge header",
         "GET /api/v1/request-types HTTP/1.1\r\nHost: e2e\r\nX-Big: " +
             std::string(std::size_t{1} << 20 | 8192, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"many headers", "GET /health HTTP/1.1\r\nHost: e2e\r\n" + manyHeaders + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"body over 1 MiB",
         "POST /api/v1/auth/register HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
             std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody,
         "HTTP/1.1 413 Request Entity Too Large"},
    };
    for (int repeat = 0; repeat < 3; ++repeat) {
      for (const auto& c : cases) {
        RawClient client(port);
        client.Send(c.request);  // the server may stop reading early
        EXPECT_EQ(statusLine(client.ReadResponse(false, 10s)), c.status) << c.name;
      }
    }
  }));

  CallNormally(15);
  for (auto& attacker : attackers) {
    attacker.join();
  }
  CallNormally(1);
  ExpectGracefulStop(server_->Process());
}

TEST_F(HostileInput, IdleAndSlowClientsDoNotBlockOthersNorTheShutdown) {
  const std::uint16_t port = server_->Port();
  // Connections that never send a byte, and ones that stop inside the headers.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
  }
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->Send("GET /api/v1/request-types HTTP/1.1\r\nHost: e2e\r\n"));
  }

  // Clients that send a whole request one byte at a time still get their answer.
  std::vector<std::jthread> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(spawn("slow client", [port] {
      const std::string request = "GET /health HTTP/1.1\r\nHost: e2e\r\n\r\n";
      RawClient client(port);
      for (char byte : request) {
        ASSERT_TRUE(client.Send(std::string_view(&byte, 1)));
        std::this_thread::sleep_for(25ms);
      }
      const std::string answer = client.ReadResponse(false, 10s);
      EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
      EXPECT_TRUE(answer.ends_with("\r\n\r\nOK")) << answer;
    }));
  }

  CallNormally(10);
  for (auto& client : slow) {
    client.join();
  }

  // The shutdown closes the idle and the unfinished connections itself.
  ExpectGracefulStop(server_->Process());
  for (std::size_t i = 0; i < idle.size(); ++i) {
    EXPECT_TRUE(idle[i]->ClosedWithoutData(5s)) << "connection " << i;
  }
}

// Input that would never end: each client is answered and cut off after a
// bounded read, long before it is done sending (and long before the read
// time-out), while ordinary calls go on.
TEST_F(HostileInput, EndlessInputIsCutOffAfterABoundedRead) {
  const std::uint16_t port = server_->Port();
  struct Endless {
    std::string name;
    std::string start;
    std::string piece;
    std::string status;
  };
  const std::string chunked =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: e2e\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string tinyFields;
  for (int i = 0; i < 512; ++i) {
    tinyFields += "a" + std::to_string(i % 10) + ":\r\n";
  }
  const std::vector<Endless> attacks{
      {"chunk extension", chunked + "1;", std::string(16 << 10, 'e'), "HTTP/1.1 400 Bad Request"},
      {"zeros in the chunk size", chunked, std::string(16 << 10, '0'), "HTTP/1.1 400 Bad Request"},
      {"trailer line", chunked + "2\r\n{}\r\n0\r\nX-T: ", std::string(16 << 10, 't'),
       "HTTP/1.1 400 Bad Request"},
      {"tiny header fields", "GET /health HTTP/1.1\r\nHost: e2e\r\n", tinyFields,
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  std::vector<std::jthread> attackers;
  for (const auto& attack : attacks) {
    for (int client = 0; client < 4; ++client) {
      attackers.push_back(spawn(attack.name, [port, attack] {
        RawClient raw(port);
        raw.Send(attack.start);
        const auto started = Clock::now();
        // Up to 2 MiB; the server stops reading long before.
        for (int i = 0; i < 128 && raw.Send(attack.piece); ++i) {
        }
        const std::string answer = raw.ReadResponse(false, 10s);
        EXPECT_EQ(statusLine(answer), attack.status) << attack.name;
        EXPECT_TRUE(raw.ClosedWithoutData(5s)) << attack.name;
        EXPECT_LT(Clock::now() - started, 10s) << attack.name;
      }));
    }
  }
  CallNormally(5);
  for (auto& attacker : attackers) {
    attacker.join();
  }
  CallNormally(1);
  ExpectGracefulStop(server_->Process());
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      std::pair<std::string, std::string> out;
      fields >> out.first >> out.second;
      return out;
    }
  }
  return {};
}

// When idle keep-alive clients hold every descriptor the process may have,
// the longest idle are let go to admit new clients, and the database pool
// still finds descriptors for new connections.
TEST_F(HostileInput, IdleClientsHoldingEveryDescriptorDoNotLockOthersOut) {
  const std::string dir = MakeTempDir();
  const std::string wrapper = dir + "/limited";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec prlimit --nofile=200:300 -- '" << KESTROVA_API_BINARY << "'\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  ApiServer limited(wrapper, cluster_->URL());
  EXPECT_EQ(openFileLimits(limited.Process().Pid()),
            (std::pair<std::string, std::string>{"300", "300"}));
  const std::uint16_t port = limited.Port();

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 400; ++i) {
    const auto started = Clock::now();
    idle.push_back(std::make_unique<RawClient>(port));
    idle.back()->Send("GET /health HTTP/1.1\r\nHost: e2e\r\n\r\n");
    ASSERT_TRUE(idle.back()->ReadResponse(false, 5s).ends_with("\r\n\r\nOK")) << "client " << i;
    ASSERT_LT(Clock::now() - started, 2s) << "client " << i;
  }
  EXPECT_TRUE(idle.front()->ClosedWithoutData(2s));
  EXPECT_FALSE(idle.back()->ClosedWithoutData(50ms));

  // Database calls in parallel make the pool open connections of its own.
  const TestUser user = RegisterUser(limited);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 12; ++i) {
    callers.push_back(spawn("caller", [&limited, &user] {
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(limited.CallAs(user.accessToken, "GET", "/api/v1/users/me").status, 200);
      }
    }));
  }
  callers.clear();
  idle.clear();
  ExpectGracefulStop(limited.Process());
  std::filesystem::remove_all(dir);
}

// Holds an exclusive lock on a table for as long as it lives.
class TableLock {
 public:
  TableLock(const std::string& url, const std::string& table) : conn_(PQconnectdb(url.c_str())) {
    for (const std::string& sql :
         {std::string("BEGIN"), "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}) {
      PGresult* result = PQexec(conn_, sql.c_str());
      const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      PQclear(result);
      if (!ok) {
        throw std::runtime_error(sql + ": " + PQerrorMessage(conn_));
      }
    }
  }
  ~TableLock() { PQfinish(conn_); }

  // Waits (bounded) until another session waits for a lock; true when one does.
  bool SomeoneWaits(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      PGresult* result =
          PQexec(conn_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
      const bool waits = PQresultStatus(result) == PGRES_TUPLES_OK &&
                         std::string_view(PQgetvalue(result, 0, 0)) != "0";
      PQclear(result);
      if (waits) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  PGconn* conn_;
};

// A request held on a lock runs on past the read time-out (only its client
// going away would end it) and outlasts the 30-second shutdown deadline:
// the process then drops it and ends with status 1 and the one fatal line.
TEST_F(HostileInput, ARequestHeldPastTheShutdownDeadlineEndsTheProcessWithStatusOne) {
  TableLock lock(cluster_->URL(), "users");
  RawClient client(server_->Port());
  client.Send("GET /api/v1/users/me HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " +
              user_.accessToken + "\r\n\r\n");
  ASSERT_TRUE(lock.SomeoneWaits(10s));
  server_->Process().Signal(SIGTERM);
  ASSERT_TRUE(server_->Process().WaitForLine("starting graceful shutdown", 5s));
  const auto signalled = Clock::now();
  // Past the 15-second read and write time-outs, the request still holds the shutdown up.
  EXPECT_EQ(server_->Process().Wait(20s), std::nullopt);
  EXPECT_EQ(server_->Process().Wait(15s), 1);
  EXPECT_GE(Clock::now() - signalled, 29s);
  EXPECT_TRUE(client.ClosedWithoutData(2s));
  const auto lines = server_->Process().Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().ends_with(" failed to gracefully shutdown server: context deadline exceeded"))
      << lines.back();
}

}  // namespace
}  // namespace kestrova::testing
