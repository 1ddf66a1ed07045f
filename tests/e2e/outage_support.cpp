#include "tests/e2e/outage_support.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tests/support/http_client.hpp"

namespace kestrova::testing {

namespace {

// The path in single quotes for the shell; a quote inside is closed, escaped and reopened.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Runs a script of the checkout with the given arguments; throws unless it exits 0.
void runScript(const std::string& script, const std::string& arguments) {
  const std::string command =
      shellQuoted(std::string(KESTROVA_SOURCE_DIR) + "/scripts/" + script) + " " + arguments;
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("scripts/" + script + " " + arguments + " failed");
  }
}

// Stops what runs in dir with scripts/SCRIPT stop DIR (scripts/pg by
// default) and removes the directory; never throws.
void stopAndRemove(const std::string& dir, const std::string& script = "pg") noexcept {
  try {
    runScript(script, "stop " + shellQuoted(dir));
  } catch (const std::exception&) {
    // Nothing more to do here; the directory goes anyway.
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

PrivateCluster::PrivateCluster() : dir_(MakeTempDir()), port_(FreeLoopbackPort()) {
  url_ = "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  try {
    runScript("pg", "start " + shellQuoted(dir_) + " " + std::to_string(port_) + " --throwaway");
    runScript("db-migrate", shellQuoted(url_) + " >/dev/null");
    runScript("db-seed", shellQuoted(url_));
  } catch (...) {
    stopAndRemove(dir_);
    throw;
  }
}

PrivateCluster::~PrivateCluster() {
  stopAndRemove(dir_);
}

void PrivateCluster::Stop() {
  runScript("pg", "stop " + shellQuoted(dir_));
}

void PrivateCluster::Start() {
  runScript("pg", "start " + shellQuoted(dir_) + " " + std::to_string(port_) + " --throwaway");
}

StreamingReplica::StreamingReplica(const PrivateCluster& primary)
    : dir_(MakeTempDir()), port_(FreeLoopbackPort()) {
  url_ = "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  // The directory must not exist yet for the base backup to make it.
  std::filesystem::remove(dir_);
  try {
    runScript("pg", "replica " + std::to_string(primary.Port()) + " " + shellQuoted(dir_) + " " +
                        std::to_string(port_));
  } catch (...) {
    stopAndRemove(dir_);
    throw;
  }
}

StreamingReplica::~StreamingReplica() {
  stopAndRemove(dir_);
}

void StreamingReplica::Stop() {
  runScript("pg", "stop " + shellQuoted(dir_));
}

void PrivateCluster::Restart() {
  runScript("pg", "restart " + shellQuoted(dir_));
}

void StreamingReplica::Start() {
  runScript("pg", "start " + shellQuoted(dir_) + " " + std::to_string(port_));
}

PrivatePooler::PrivatePooler(const PrivateCluster& server) : dir_(MakeTempDir()) {
  const std::uint16_t port = FreeLoopbackPort();
  url_ = "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres?sslmode=disable";
  try {
    runScript("pgbouncer", "start " + shellQuoted(dir_) + " " + std::to_string(port) + " " +
                               std::to_string(server.Port()));
  } catch (...) {
    stopAndRemove(dir_, "pgbouncer");
    throw;
  }
}

PrivatePooler::~PrivatePooler() {
  stopAndRemove(dir_, "pgbouncer");
}

PatroniCluster::PatroniCluster() {
  // The ports are free when chosen; a client or another test may take one
  // before its server binds it, so a failed start is tried again anew.
  for (int attempt = 1;; ++attempt) {
    dir_ = MakeTempDir();
    std::vector<std::uint16_t> ports;
    while (ports.size() < 6) {
      const std::uint16_t port = FreeLoopbackPort();
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
        ports.push_back(port);
      }
    }
    pgPorts_[0] = ports[2];
    pgPorts_[1] = ports[4];
    std::string arguments = "start " + shellQuoted(dir_);
    for (std::uint16_t port : ports) {
      arguments += " " + std::to_string(port);
    }
    try {
      runScript("patroni", arguments);
      break;
    } catch (...) {
      stopAndRemove(dir_, "patroni");
      if (attempt == 3) {
        throw;
      }
    }
  }
  try {
    const int leader = Leader();
    if (leader == 0) {
      throw std::runtime_error("the Patroni cluster has no leader");
    }
    const std::string url = NodeURL(leader);
    runScript("db-migrate", shellQuoted(url) + " >/dev/null");
    runScript("db-seed", shellQuoted(url));
  } catch (...) {
    stopAndRemove(dir_, "patroni");
    throw;
  }
}

PatroniCluster::~PatroniCluster() {
  stopAndRemove(dir_, "patroni");
}

std::string PatroniCluster::Hosts() const {
  return "127.0.0.1:" + std::to_string(pgPorts_[0]) + ",127.0.0.1:" + std::to_string(pgPorts_[1]);
}

std::string PatroniCluster::NodeURL(int n) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(pgPorts_[n - 1]) +
         "/postgres?sslmode=disable&connect_timeout=2";
}

int PatroniCluster::Leader() const {
  for (int n = 1; n <= 2; ++n) {
    try {
      if (SqlAt(NodeURL(n), "SELECT pg_is_in_recovery()") == "f") {
        return n;
      }
    } catch (const std::exception&) {
      // Not reachable: not the leader.
    }
  }
  return 0;
}

namespace {

// The first number in a pid file.
pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) {
    throw std::runtime_error("no process id in " + path);
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

void PatroniCluster::Kill(int n) {
  const std::string node = dir_ + "/node" + std::to_string(n);
  const pid_t manager = PidIn(node + "/patroni.pid");
  const pid_t postmaster = PidIn(node + "/data/postmaster.pid");
  ::kill(manager, SIGKILL);
  ::kill(postmaster, SIGKILL);
}

void PatroniCluster::Rejoin(int n) {
  runScript("patroni", "node " + shellQuoted(dir_) + " " + std::to_string(n));
}

std::string SqlAt(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect: " + std::string(PQerrorMessage(conn.get())));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
}

void ExpectGracefulStop(ChildProcess& service) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(AwaitSignalsCaught(service.Pid(), 5s));
  service.Signal(SIGTERM);
  const auto status = service.Wait(35s);
  const auto lines = service.Lines();
  std::size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("ERROR: ") != std::string::npos ||
        lines[i].find("runtime error: ") != std::string::npos) {
      from = i;
      break;
    }
  }
  std::string shown;
  for (std::size_t i = from; i < lines.size(); ++i) {
    shown += lines[i] + "\n";
  }
  EXPECT_EQ(status, 0) << shown;
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" Server stopped gracefully")) << shown;
}

}  // namespace kestrova::testing
