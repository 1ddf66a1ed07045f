// The real binary against two PostgreSQL nodes run by Patroni in synchronous
// mode, through a multi-host URL with target_session_attrs=read-write, while
// writers create requests: the leader dies (its manager and its postmaster
// killed at once), the standby is promoted, and then no acknowledged write is
// missing, writes succeed again within 1 s of the promotion, /ready on the
// operations port reports the outage and the recovery, and once the old
// leader is back as a standby the pool holds no connection to it. Map
// searches read from the standby through DATABASE_READ_URL meanwhile.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_load.hpp"
#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/http_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 8;
constexpr int kSearchers = 2;
constexpr std::string_view kApplicationName = "kestrova-failover";

std::int64_t Milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The moment the node at url leaves recovery, asked every 10 ms on a
// connection of its own; empty when that has not happened within limit.
std::optional<Clock::time_point> AwaitPromotion(const std::string& url,
                                                std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(nullptr, &PQfinish);
  while (Clock::now() < deadline) {
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
      conn.reset(PQconnectdb(url.c_str()));
    }
    if (PQstatus(conn.get()) == CONNECTION_OK) {
      std::unique_ptr<PGresult, decltype(&PQclear)> result(
          PQexec(conn.get(), "SELECT pg_is_in_recovery()"), &PQclear);
      if (PQresultStatus(result.get()) == PGRES_TUPLES_OK &&
          std::string_view(PQgetvalue(result.get(), 0, 0)) == "f") {
        return Clock::now();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// /ready on the operations port every 50 ms, with the moment of each answer.
class ReadinessProbe {
 public:
  ReadinessProbe(const ApiServer& server, std::uint16_t port)
      : thread_([this, &server, port] {
          const auto deadline = Clock::now() + 120s;
          while (!stop_ && Clock::now() < deadline) {
            const int status = server.CallOn(port, "GET", "/ready").status;
            {
              std::lock_guard lock(mutex_);
              answers_.emplace_back(Clock::now(), status);
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~ReadinessProbe() { Stop(); }

  std::vector<std::pair<Clock::time_point, int>> Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, int>> answers_;  // guarded by mutex_
  std::thread thread_;
};

std::string CreateBody(int writer, int n) {
  return R"({"request_type_id":1,"title":"failover )" + std::to_string(writer) + "-" +
         std::to_string(n) +
         R"(","description":"written while the leader dies","latitude":52.52,"longitude":13.405})";
}

// The service's sessions on the node at url.
int ServiceSessions(const std::string& url) {
  return std::stoi(SqlAt(url, "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                  std::string(kApplicationName) + "'"));
}

TEST(Failover, NoAcknowledgedWriteIsLostAndWritesResumeWithinASecondOfThePromotion) {
  PatroniCluster cluster;
  const int oldLeader = cluster.Leader();
  ASSERT_NE(oldLeader, 0);
  const int standby = 3 - oldLeader;

  // The searches' pool has a name of its own: it may well connect to the
  // old leader once that is a standby again.
  const std::string common = "/postgres?sslmode=disable&connect_timeout=2&application_name=" +
                             std::string(kApplicationName);
  const std::uint16_t adminPort = FreeLoopbackPort();
  ApiServer server(
      KESTROVA_API_BINARY,
      "postgres://postgres@" + cluster.Hosts() + common + "&target_session_attrs=read-write",
      {"ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort),
       "DATABASE_READ_URL=postgres://postgres@" + cluster.Hosts() + common +
           "-reads&target_session_attrs=standby"});
  const TestUser user = RegisterUser(server);
  ASSERT_EQ(server.CallOn(adminPort, "GET", "/ready").status, 200);

  ReadinessProbe readiness(server, adminPort);
  ClientLoad writers(
      server.Port(), kWriters,
      [&](int writer, int n) {
        return HttpRequest("POST", "/api/v1/requests", user.accessToken, CreateBody(writer, n));
      },
      true);
  ClientLoad searchers(
      server.Port(), kSearchers,
      [&](int, int) {
        return HttpRequest("GET", "/api/v1/requests/nearby?lat=52.52&lon=13.405&limit=5",
                           user.accessToken);
      },
      false);
  std::this_thread::sleep_for(2s);

  const auto killedAt = Clock::now();
  cluster.Kill(oldLeader);
  const auto promotedAt = AwaitPromotion(cluster.NodeURL(standby), 60s);
  ASSERT_TRUE(promotedAt) << "the standby was not promoted within 60 s";
  std::this_thread::sleep_for(3s);
  const std::vector<Answer> writes = writers.Stop();
  const std::vector<Answer> searches = searchers.Stop();
  const auto probes = readiness.Stop();

  // Every acknowledged write is on the new leader. The outage is the longest
  // time without a successful write; a write or two may still succeed on the
  // leader while it is being killed.
  std::vector<std::int64_t> acknowledged;
  std::vector<Clock::time_point> successes;
  int failedLate = 0;  // sent over a second after the promotion, and failed
  for (const Answer& w : writes) {
    if (w.status == 201) {
      acknowledged.push_back(boost::json::parse(w.body).at("id").as_int64());
      successes.push_back(w.answered);
    } else if (w.sent > *promotedAt + 1s) {
      ++failedLate;
    }
  }
  std::sort(successes.begin(), successes.end());
  ASSERT_GE(successes.size(), 2u);
  std::size_t resumed = 1;
  for (std::size_t i = 1; i < successes.size(); ++i) {
    if (successes[i] - successes[i - 1] > successes[resumed] - successes[resumed - 1]) {
      resumed = i;
    }
  }
  const auto lastBefore = successes[resumed - 1];
  const auto firstAfter = successes[resumed];
  std::string ids;
  for (std::int64_t id : acknowledged) {
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  const std::string newLeader = cluster.NodeURL(standby);
  const int found = std::stoi(
      SqlAt(newLeader, "SELECT count(*) FROM requests WHERE id = ANY('{" + ids + "}'::bigint[])"));
  const int stored =
      std::stoi(SqlAt(newLeader, "SELECT count(*) FROM requests WHERE title LIKE 'failover %'"));

  std::cout << "failover: " << acknowledged.size() << " acknowledged writes, "
            << static_cast<int>(acknowledged.size()) - found << " lost, "
            << stored - static_cast<int>(acknowledged.size())
            << " stored without acknowledgement; promotion " << Milliseconds(*promotedAt - killedAt)
            << " ms after the kill; no write succeeded for "
            << Milliseconds(firstAfter - lastBefore) << " ms; the first successful write "
            << Milliseconds(firstAfter - *promotedAt) << " ms after the promotion\n";
  EXPECT_LT(lastBefore, *promotedAt);
  EXPECT_GT(firstAfter, killedAt);
  EXPECT_EQ(found, static_cast<int>(acknowledged.size()));
  EXPECT_LT(firstAfter - *promotedAt, 1s);
  EXPECT_EQ(failedLate, 0);
  for (const Answer& s : searches) {
    EXPECT_EQ(s.status, 200);
  }

  // /ready: ready before the kill, not ready while no node takes writes,
  // ready again after the promotion and until the end.
  int readyBefore = 0, notReadyBetween = 0;
  std::optional<Clock::time_point> readyAgain;
  for (const auto& [at, status] : probes) {
    readyBefore += at < killedAt && status == 200 ? 1 : 0;
    notReadyBetween += at > killedAt && at < *promotedAt && status == 503 ? 1 : 0;
    if (at > *promotedAt && status == 200 && !readyAgain) {
      readyAgain = at;
    }
    if (readyAgain) {
      EXPECT_EQ(status, 200);
    }
  }
  EXPECT_GT(readyBefore, 0);
  EXPECT_GT(notReadyBetween, 0);
  ASSERT_TRUE(readyAgain) << "/ready did not report the recovery";
  EXPECT_LT(*readyAgain - *promotedAt, 2s);

  // The old leader comes back as the standby; the service's sessions are all
  // on the new leader, none on the old one, also after further writes.
  cluster.Rejoin(oldLeader);
  for (int i = 0; i < 20; ++i) {
    const ApiResponse created =
        server.CallAs(user.accessToken, "POST", "/api/v1/requests", CreateBody(kWriters, i));
    EXPECT_EQ(created.status, 201) << created.body;
  }
  EXPECT_GT(ServiceSessions(newLeader), 0);
  EXPECT_EQ(ServiceSessions(cluster.NodeURL(oldLeader)), 0);
  ExpectGracefulStop(server.Process());
}

}  // namespace
}  // namespace kestrova::testing
