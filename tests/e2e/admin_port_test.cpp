// The operations port of the real binary: its routes and the public port's
// refusal of them, the counts a scrape shows, a scrape checked by promtool and
// read back through a real Prometheus, and readiness through a database outage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binary mode keeps every byte, so the result can be compared with a served body. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service with its operations port on a free loopback port.
struct AdminService {
  // Returns only after /live has answered 200, so a test can call the operations port at once.
  explicit AdminService(const std::string& databaseURL = "")
      : adminPort(FreeLoopbackPort()),
        server(KESTROVA_API_BINARY, databaseURL,
               {"ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort)}) {
    const auto deadline = Clock::now() + 10s;
    // 500 pauses of 20 ms already add up to the 10 seconds of the deadline, which also counts the
    // time spent in the calls.
    for (int attempt = 0; attempt < 500 && Clock::now() < deadline; ++attempt) {
      try {
        if (Admin("GET", "/live").status == 200) {
          return;
        }
      } catch (const std::exception&) {
        // Not accepting yet.
      }
      std::this_thread::sleep_for(20ms);
    }
    // server is fully built by now, so throwing here still runs its destructor.
    throw std::runtime_error("the operations port did not answer /live");
  }

  ApiResponse Admin(std::string_view method, std::string_view target) const {
    return server.CallOn(adminPort, method, target);
  }
  // Uses EXPECT because the ASSERT macros of GoogleTest return without a value and do not compile
  // in a function that returns one.
  std::string Scrape() const {
    ApiResponse response = Admin("GET", "/metrics");
    EXPECT_EQ(response.status, 200);
    return response.body;
  }

  // Must be declared before server: members are initialised in declaration order, and the server's
  // environment contains this port.
  std::uint16_t adminPort;
  ApiServer server;
};

// The value of the sample line that starts with series (name and labels),
// nullopt when the scrape has none.
std::optional<double> SampleValue(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The added space ends the series name, so a name that is only the beginning of a longer one
    // does not match. Labels must be written in the order in which the scrape prints them.
    if (line.starts_with(series + " ")) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// Runs a shell command line, returning its exit status and its output.
std::pair<int, std::string> Shell(const std::string& command) {
  const std::string out = MakeTempDir() + "/out";
  // The output redirection comes before 2>&1, so error output lands in the same file.
  const int status = std::system((command + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(std::filesystem::path(out).parent_path());
  // -1 marks a shell that did not exit normally, such as one ended by a signal. A command that is
  // not found gives the shell's usual 127, so a missing tool fails the caller's check for 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(AdminPort, ServesItsRoutesWhileThePublicPortKeepsRefusingThem) {
  AdminService service;
  struct Case {
    bool admin;
    std::string method, target;
    int status;
    std::string body;
    std::string contentType;
  };
  // The same paths are asked on both ports: admin selects the port, and each port answers 404 for
  // routes of the other. The 405 case expects an empty body and no Content-Type.
  const std::vector<Case> cases{
      {false, "GET", "/metrics", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {false, "GET", "/ready", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {false, "GET", "/live", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {true, "GET", "/live", 200, "live", "text/plain; charset=utf-8"},
      {true, "GET", "/ready", 200, "ready", "text/plain; charset=utf-8"},
      {true, "GET", "/health", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {true, "POST", "/metrics", 405, "", ""},
      {false, "GET", "/openapi.yaml", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {true, "GET", "/openapi.yaml", 200, ReadFile(KESTROVA_SOURCE_DIR "/docs/openapi.yaml"),
       "application/yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.admin ? "admin " : "public ") + c.method + " " + c.target);
    const ApiResponse response =
        c.admin ? service.Admin(c.method, c.target) : service.server.Call(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.Header("Content-Type"), c.contentType);
  }
  // Kept out of the table because the body of a scrape changes from run to run. The version in the
  // content type is that of the Prometheus text format.
  const ApiResponse metrics = service.Admin("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
}

TEST(AdminPort, AnAddressThatCannotBeBoundEndsStartUp) {
  // The public port is bound first, so the operations port finds it taken.
  const std::string port = std::to_string(FreeLoopbackPort());
  const std::string dir = MakeTempDir();
  {
    // The inner block destroys the child before its directory is removed below. Both addresses
    // name the same port on purpose.
    ChildProcess service(KESTROVA_API_BINARY,
                         ServiceEnvironment({"DATABASE_URL=" + TestDatabaseURL(), "JWT_SECRET=x",
                                             "APP_HOST=127.0.0.1", "APP_PORT=" + port,
                                             "ADMIN_ADDR=127.0.0.1:" + port}),
                         dir);
    EXPECT_EQ(service.Wait(30s), 1);
    const auto lines = service.Lines();
    // back() on an empty vector is undefined, so the test has to stop here when there was no
    // output.
    ASSERT_FALSE(lines.empty());
    // Only the end of the last line is compared, which leaves its prefix free to vary.
    EXPECT_TRUE(lines.back().ends_with(" server error: listen tcp 127.0.0.1:" + port +
                                       ": bind: address already in use"))
        << lines.back();
  }
  std::filesystem::remove_all(dir);
}

TEST(AdminPort, ScrapeCountsRequestsByRoutePatternStatementsAndPasswordWork) {
  AdminService service;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(service.server.Call("GET", "/api/v1/request-types").status, 200);
  }
  ASSERT_EQ(service.server.Call("GET", "/api/v1/requests/17").status, 401);
  ASSERT_EQ(service.server.Call("GET", "/api/v1/requests/abc").status, 401);
  ASSERT_EQ(service.server.Call("GET", "/no/such/path").status, 404);
  ASSERT_EQ(service.server.Call("BREW", "/health").status, 405);
  const TestUser user = RegisterUser(service.server);
  ASSERT_EQ(
      service.server.Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password))
          .status,
      200);
  // A header block over the limit, refused by the server itself.
  {
    RawClient client(service.server.Port());
    client.Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 << 10, 'a') +
                "\r\n\r\n");
    EXPECT_TRUE(client.ReadUntilClose().starts_with("HTTP/1.1 431 "));
  }

  // The service's own background work (the events hub's periodic read, the
  // mail sender) leases a connection for a moment now and then, so a lease
  // seen once may be theirs; one left behind by the requests above stays.
  std::string scrape = service.Scrape();
  const std::string inUse = R"(kestrova_db_pool_connections{state="in_use"})";
  for (int i = 0; i < 100 && SampleValue(scrape, inUse).value_or(0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scrape = service.Scrape();
  }
  struct Expect {
    std::string series;
    double value;
  };
  const std::vector<Expect> expected{
      {R"(kestrova_http_requests_total{method="GET",route="/api/v1/request-types",status="200"})",
       3},
      {R"(kestrova_http_requests_total{method="GET",route="/api/v1/requests/{id}",status="401"})",
       2},
      {R"(kestrova_http_requests_total{method="GET",route="unmatched",status="404"})", 1},
      {R"(kestrova_http_requests_total{method="other",route="unmatched",status="405"})", 1},
      {R"(kestrova_http_requests_total{method="POST",route="/api/v1/auth/login",status="200"})", 1},
      {R"(kestrova_http_request_duration_seconds_count{method="GET",route="/api/v1/request-types"})",
       3},
      {R"(kestrova_http_request_duration_seconds_bucket{method="GET",route="/api/v1/request-types",le="+Inf"})",
       3},
      {R"(kestrova_http_requests_refused_total{status="431"})", 1},
      {R"(kestrova_db_statements_total{name="ListRequestTypes",outcome="ok"})", 3},
      {R"(kestrova_db_statements_total{name="ListRequestTypes",outcome="error"})", 0},
      {R"(kestrova_db_statement_duration_seconds_count{name="ListRequestTypes"})", 3},
      {R"(kestrova_password_operation_duration_seconds_count{operation="hash"})", 1},
      {R"(kestrova_password_operation_duration_seconds_count{operation="verify"})", 1},
      {R"(kestrova_password_operations_queued{operation="verify"})", 0},
      {R"(kestrova_password_operations_in_progress{operation="hash"})", 0},
      {inUse, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    EXPECT_EQ(SampleValue(scrape, e.series), e.value) << scrape;
  }
  EXPECT_GE(SampleValue(scrape, R"(kestrova_db_pool_connections{state="idle"})").value_or(0), 1);
  for (const char* state : {"reading", "active", "idle"}) {
    EXPECT_TRUE(
        SampleValue(scrape, "kestrova_http_connections{state=\"" + std::string(state) + "\"}"))
        << state;
  }
  EXPECT_GT(SampleValue(scrape, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(SampleValue(scrape, "process_open_fds").value_or(0), 3);
  EXPECT_GT(SampleValue(scrape, "process_start_time_seconds").value_or(0), 1.7e9);
  EXPECT_NE(scrape.find("kestrova_build_info{version=\""), std::string::npos);
  // The raw paths never become labels.
  EXPECT_EQ(scrape.find("/api/v1/requests/17"), std::string::npos);
  EXPECT_EQ(scrape.find("/no/such/path"), std::string::npos);
}

TEST(AdminPort, PromtoolFindsNoProblemInAScrape) {
  AdminService service;
  // Traffic comes first so that the scrape contains labelled series with real samples.
  ASSERT_EQ(service.server.Call("GET", "/health").status, 200);
  ASSERT_EQ(service.server.Call("GET", "/api/v1/request-types").status, 200);
  const std::string dir = MakeTempDir();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(dir + "/scrape.txt") << service.Scrape();
  const auto [status, output] = Shell("promtool check metrics <" + dir + "/scrape.txt");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // Any printed remark fails the test, even one that leaves the exit status at 0.
  EXPECT_EQ(output, "") << output;
}

// A Prometheus server of its own on loopback, scraping the operations port
// every second, with its data in a temporary directory.
class PrometheusServer {
 public:
  // The port and the directory are chosen first, then the configuration and the start script are
  // written, and only then is the child started, because it reads both files.
  explicit PrometheusServer(std::uint16_t target) : port_(FreeLoopbackPort()), dir_(MakeTempDir()) {
    std::ofstream(dir_ + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "scrape_configs:\n  - job_name: kestrova\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target << "']\n";
    // The child runs a program without arguments: a script passes them on,
    // and has the server ended should this test process die first.
    std::ofstream(dir_ + "/run") << "#!/bin/sh\nexec setpriv --pdeathsig KILL prometheus"
                                 << " --config.file=" << dir_
                                 << "/prometheus.yml --storage.tsdb.path=" << dir_
                                 << "/data --web.listen-address=127.0.0.1:" << port_ << "\n";
    // A newly written file has no execute permission. The stream that wrote it is already closed,
    // which matters because Linux refuses to execute a file that is still open for writing.
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    process_ = std::make_unique<ChildProcess>(dir_ + "/run", ServiceEnvironment({}), dir_);
  }
  ~PrometheusServer() {
    // The child goes first, since its data directory lies inside the directory removed next.
    process_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The value of the instant query's single result, nullopt while it has none.
  std::optional<double> Query(const ApiServer& via, const std::string& promql) const {
    std::string encoded;
    // Everything but letters, digits and underscores is percent-encoded, so up{job="x"} becomes
    // up%7Bjob%3D%22x%22%7D. The unsigned type keeps isalnum defined for bytes above 127 and the
    // hexadecimal form at two digits.
    for (unsigned char c : promql) {
      if (std::isalnum(c) || c == '_') {
        encoded.push_back(static_cast<char>(c));
      } else {
        // Room for the percent sign, two digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded.append(hex);
      }
    }
    ApiResponse response;
    try {
      response = via.CallOn(port_, "GET", "/api/v1/query?query=" + encoded);
    } catch (const std::exception&) {
      return std::nullopt;  // not listening yet
    }
    if (response.status != 200) {
      return std::nullopt;
    }
    const boost::json::value json = response.Json();
    const auto& result = json.at("data").at("result").as_array();
    // An empty result means nothing has been scraped yet. Several results also give nullopt, so a
    // query must select exactly one series.
    if (result.size() != 1) {
      return std::nullopt;
    }
    // Prometheus returns a sample as a pair of time and value with the value as a string, so "4"
    // has to be parsed into 4.
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
  }

  // Polls the query until it yields want, bounded by timeout; the last value.
  std::optional<double> AwaitValue(const ApiServer& via, const std::string& promql, double want,
                                   std::chrono::seconds timeout = 60s) const {
    const auto deadline = Clock::now() + timeout;
    std::optional<double> value;
    // 1000 pauses of 200 ms would last 200 seconds, so with the default timeout the deadline ends
    // the loop first.
    for (int attempt = 0; attempt < 1000 && Clock::now() < deadline; ++attempt) {
      value = Query(via, promql);
      // nullopt never equals want, so a server that is not up yet or has no data just leads to
      // another round.
      if (value == want) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return value;
  }

 private:
  std::uint16_t port_;
  std::string dir_;
  // A pointer, because the child can start only after the constructor has written its files and
  // must end before the destructor removes them.
  std::unique_ptr<ChildProcess> process_;
};

TEST(AdminPort, ARealPrometheusScrapesTheCountsAndThePoolGauge) {
  AdminService service;
  PrometheusServer prometheus(service.adminPort);
  // up becomes 1 after a successful scrape, so this waits for Prometheus to start and reach the
  // operations port before any counting begins.
  EXPECT_EQ(prometheus.AwaitValue(service.server, R"(up{job="kestrova"})", 1), 1);

  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(service.server.Call("GET", "/api/v1/request-types").status, 200);
  }
  ASSERT_EQ(service.server.Call("GET", "/api/v1/requests/5").status, 401);

  // The counter only grows and there are no other calls to this route, so a scrape taken after the
  // fourth call shows 4 and keeps showing it. Waiting is needed because scrapes are a second
  // apart.
  EXPECT_EQ(prometheus.AwaitValue(
                service.server,
                R"(kestrova_http_requests_total{route="/api/v1/request-types",status="200"})", 4),
            4);
  EXPECT_EQ(prometheus.AwaitValue(
                service.server,
                R"(kestrova_http_requests_total{route="/api/v1/requests/{id}",status="401"})", 1),
            1);
  EXPECT_EQ(prometheus.AwaitValue(
                service.server,
                R"(kestrova_db_statements_total{name="ListRequestTypes",outcome="ok"})", 4),
            4);
  EXPECT_EQ(
      prometheus.AwaitValue(service.server, R"(kestrova_db_pool_connections{state="in_use"})", 0),
      0);
  // One query without waiting is enough: the waits above have already shown that scraped values of
  // this gauge have arrived.
  EXPECT_GE(
      prometheus.Query(service.server, R"(kestrova_db_pool_connections{state="idle"})").value_or(0),
      1);
}

TEST(AdminPort, ReadinessFailsWhileThePublicServerDrains) {
  AdminService service;
  // A request whose body has not arrived keeps its connection active, and
  // with it the graceful shutdown waiting.
  RawClient slow(service.server.Port());
  // The header announces two bytes of body that are held back until after the shutdown has begun.
  ASSERT_TRUE(
      slow.Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: 2\r\n\r\n"));
  const std::string active = R"(kestrova_http_connections{state="active"})";
  const auto deadline = Clock::now() + 10s;
  std::optional<double> actives;
  // Waits until the server counts the connection as active. A signal sent earlier could find no
  // request in progress, and the shutdown would then have nothing to wait for.
  for (int attempt = 0; attempt < 100 && Clock::now() < deadline; ++attempt) {
    actives = SampleValue(service.Scrape(), active);
    if (actives == 1) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(actives, 1);

  service.server.Process().Signal(SIGTERM);
  // The signal is handled some time after it is sent, so the log line is awaited before /ready is
  // asked.
  ASSERT_TRUE(service.server.Process().WaitForLine("starting graceful shutdown", 10s));
  const ApiResponse draining = service.Admin("GET", "/ready");
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "not ready: shutting down\n");
  // Draining makes the service not ready, yet it is still alive, so the two probes must differ
  // here.
  EXPECT_EQ(service.Admin("GET", "/live").status, 200);

  // These are the two missing bytes. The request started before the shutdown and must still get a
  // full answer, a 401 because the body holds no credentials.
  ASSERT_TRUE(slow.Send("{}"));
  const std::string answer = slow.ReadResponse();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  // Exit status 0 shows that the drain finished in an orderly way once the last request was
  // answered.
  EXPECT_EQ(service.server.Process().Wait(35s), 0);
}

// Freezes every process of the cluster (SIGSTOP) while it lives: the
// database then keeps its connections open but answers nothing.
class FrozenCluster {
 public:
  explicit FrozenCluster(const PrivateCluster& cluster) {
    pid_t postmaster = 0;
    // The first line of postmaster.pid holds the process id of the PostgreSQL main process.
    std::ifstream(cluster.Dir() + "/postmaster.pid") >> postmaster;
    // A file that is missing or unreadable leaves 0 or gives 0. That must not get as far as kill,
    // where 0 addresses the whole process group of the caller, here the test itself.
    if (postmaster <= 0) {
      throw std::runtime_error("no postmaster.pid in " + cluster.Dir());
    }
    pids_.push_back(postmaster);
    // The server's other processes are direct children of the main process, so they are found by
    // comparing parent ids in /proc.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      // Skips entries that have no readable stat file, including processes that ended during the
      // scan.
      if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) {
        continue;
      }
      // The command name stands in parentheses and may itself contain spaces or parentheses, so
      // reading starts after the last one. "17 (a b) S 5" leaves "S 5": state S, parent 5.
      std::istringstream fields(text.substr(text.rfind(')') + 1));
      std::string state;
      pid_t parent = 0;
      if (fields >> state >> parent && parent == postmaster) {
        pids_.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
      }
    }
    // SIGSTOP cannot be caught or ignored, so the processes halt without closing their sockets.
    for (pid_t pid : pids_) {
      ::kill(pid, SIGSTOP);
    }
  }
  // Resuming in the destructor also covers a test that leaves its block early through a failed
  // assertion.
  ~FrozenCluster() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGCONT);
    }
  }
  // The destructor of a copy would resume the cluster while the original is still meant to hold it
  // frozen.
  FrozenCluster(const FrozenCluster&) = delete;
  FrozenCluster& operator=(const FrozenCluster&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Polls /ready until it answers 200, bounded.
ApiResponse AwaitReady(const AdminService& service) {
  const auto deadline = Clock::now() + 30s;
  ApiResponse ready;
  // A single answer may take about a second while the database hangs, so the deadline can end the
  // loop well before 300 attempts.
  for (int attempt = 0; attempt < 300 && Clock::now() < deadline; ++attempt) {
    ready = service.Admin("GET", "/ready");
    if (ready.status == 200) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The last answer is returned even when it is not 200, so the caller can print its body.
  return ready;
}

TEST(AdminPort, ReadinessAnswersWithinTheSecondWhenTheDatabaseHangs) {
  PrivateCluster cluster;
  AdminService service(cluster.URL());
  // Readiness is confirmed before the freeze, so the later failure can only come from the frozen
  // database.
  ASSERT_EQ(service.Admin("GET", "/ready").status, 200);
  {
    FrozenCluster frozen(cluster);
    const auto started = Clock::now();
    const ApiResponse hung = service.Admin("GET", "/ready");
    const auto took = Clock::now() - started;
    // The lower bound shows that the probe really waited for its one-second limit instead of
    // failing at once; the upper one leaves slack for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(hung.status, 503);
    EXPECT_EQ(hung.body, "not ready: the database did not answer within 1s\n");
    // Liveness does not depend on the database and must not fail with it.
    EXPECT_EQ(service.Admin("GET", "/live").status, 200);
  }
  // The cluster runs again once the block has ended, but recovery may take a moment, so this polls
  // instead of asking once.
  const ApiResponse ready = AwaitReady(service);
  EXPECT_EQ(ready.status, 200) << ready.body;
}

TEST(AdminPort, ReadinessFollowsTheDatabaseDownAndBackWithoutARestart) {
  PrivateCluster cluster;
  AdminService service(cluster.URL());
  // Compared again at the end to prove that the same process recovered.
  const pid_t pid = service.server.Process().Pid();
  ASSERT_EQ(service.Admin("GET", "/ready").status, 200);

  cluster.Stop();
  const auto started = Clock::now();
  const ApiResponse down = service.Admin("GET", "/ready");
  // A stopped server, unlike a frozen one, can be noticed without waiting for the limit, so only
  // an upper bound is set.
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(down.status, 503);
  // The reason after the prefix depends on how the connection fails, so it is left unchecked.
  EXPECT_TRUE(down.body.starts_with("not ready: ")) << down.body;
  EXPECT_EQ(down.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(service.Admin("GET", "/live").status, 200);
  EXPECT_EQ(service.server.Call("GET", "/health").status, 200);

  cluster.Start();
  const ApiResponse up = AwaitReady(service);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "ready");
  EXPECT_EQ(service.server.Process().Pid(), pid);
  const std::string scrape = service.Scrape();
  // At least 1 and not exactly 1, because polling during the restart may have added more failed
  // pings.
  EXPECT_GE(SampleValue(scrape, R"(kestrova_db_statements_total{name="ping",outcome="error"})")
                .value_or(0),
            1)
      << scrape;
}

}  // namespace
}  // namespace kestrova::testing
