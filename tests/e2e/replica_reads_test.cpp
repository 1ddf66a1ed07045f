// The real binary with DATABASE_READ_URL on a streaming replica: the map
// searches and the request-type list are answered by the replica (its own
// table statistics show the scans), a request read by id stays on the
// primary, writes show in the searches once the replica has replayed them,
// and the searches fall back to the primary while the replica is down and
// return to it when it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/http_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sequential and index scans of a table on the server at url, as its
// statistics count them (reads on a replica count on the replica).
std::int64_t Scans(const std::string& url, const std::string& table) {
  return std::stoll(SqlAt(url,
                          "SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) "
                          "FROM pg_stat_user_tables WHERE relname = '" +
                              table + "'"));
}

// Polls check every 50 ms until it holds or limit passes.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (check()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

std::string Number(double v) {
  return std::to_string(v);
}

int LinesWith(ChildProcess& process, std::string_view text) {
  int count = 0;
  for (const auto& line : process.Lines()) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

constexpr std::string_view kFellBack = "Read replica unreachable, searches use the primary: ";
constexpr std::string_view kReturned = "Read replica reachable again, searches use it";

// A primary with a streaming replica and the service reading from it.
class ReplicaReads : public ::testing::Test {
 protected:
  void SetUp() override {
    replica_ = std::make_unique<StreamingReplica>(primary_);
    std::mt19937_64 random{std::random_device{}()};
    point_ = {std::uniform_real_distribution<double>(-55.0, -25.0)(random),
              std::uniform_real_distribution<double>(-140.0, -100.0)(random)};
  }

  void StartService() {
    adminPort_ = FreeLoopbackPort();
    server_ = std::make_unique<ApiServer>(
        KESTROVA_API_BINARY, primary_.URL(),
        std::vector<std::string>{"DATABASE_READ_URL=" + replica_->URL(),
                                 "ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort_)});
    user_ = RegisterUser(*server_);
  }

  // The readiness probe's answer body; it is 200 whichever way the searches go.
  std::string Readiness() const {
    const ApiResponse ready = server_->CallOn(adminPort_, "GET", "/ready");
    EXPECT_EQ(ready.status, 200) << ready.body;
    return ready.body;
  }

  std::string NearbyTarget() const {
    return "/api/v1/requests/nearby?lat=" + Number(point_.first) + "&lon=" + Number(point_.second) +
           "&radius=5000";
  }
  std::string BoundsTarget() const {
    return "/api/v1/requests/bounds?min_lon=" + Number(point_.second - 0.1) +
           "&min_lat=" + Number(point_.first - 0.1) + "&max_lon=" + Number(point_.second + 0.1) +
           "&max_lat=" + Number(point_.first + 0.1);
  }

  std::int64_t CreateRequest() {
    const std::string type =
        SqlAt(primary_.URL(), "SELECT id FROM request_types WHERE name = 'shopping'");
    const ApiResponse created =
        server_->CallAs(user_.accessToken, "POST", "/api/v1/requests",
                        "{\"request_type_id\":" + type +
                            ",\"title\":\"Groceries\",\"description\":\"Two bags\",\"latitude\":" +
                            Number(point_.first) + ",\"longitude\":" + Number(point_.second) +
                            ",\"address\":\"1 Harbour Road\"}");
    if (created.status != 201) {
      throw std::runtime_error("create answered " + std::to_string(created.status) + ": " +
                               created.body);
    }
    return created.Json().as_object().at("id").as_int64();
  }

  // Whether a search answers 200 with the request among its results.
  bool Finds(const std::string& target, std::int64_t id) const {
    const ApiResponse found = server_->CallAs(user_.accessToken, "GET", target);
    if (found.status != 200) {
      ADD_FAILURE() << target << " answered " << found.status << ": " << found.body;
      return false;
    }
    const boost::json::value list = found.Json();
    for (const auto& item : list.as_array()) {
      if (item.as_object().at("id").as_int64() == id) {
        return true;
      }
    }
    return false;
  }

  // The count once every statement run so far is in it. A backend that goes
  // idle within a second of its last report holds its counts back for up to
  // ten seconds, so the reading waits that long.
  static std::int64_t Flushed(const std::string& url, const std::string& table) {
    std::this_thread::sleep_for(11s);
    return Scans(url, table);
  }

  PrivateCluster primary_;
  std::unique_ptr<StreamingReplica> replica_;
  std::uint16_t adminPort_ = 0;
  std::unique_ptr<ApiServer> server_;
  TestUser user_;
  std::pair<double, double> point_;  // latitude, longitude in empty ocean
};

TEST_F(ReplicaReads, SearchesAndTypesReadTheReplicaWhileReadsByIdStayOnThePrimary) {
  StartService();
  const std::int64_t id = CreateRequest();
  // The writer reads its own write at once: by id, from the primary.
  EXPECT_EQ(
      server_->CallAs(user_.accessToken, "GET", "/api/v1/requests/" + std::to_string(id)).status,
      200);
  // The searches see it once the replica has replayed it.
  EXPECT_TRUE(Eventually([&] { return Finds(NearbyTarget(), id); }));
  EXPECT_TRUE(Finds(BoundsTarget(), id));

  const std::string& replica = replica_->URL();
  const std::int64_t requests = Scans(replica, "requests");
  const std::int64_t types = Scans(replica, "request_types");
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Finds(NearbyTarget(), id));
    EXPECT_TRUE(Finds(BoundsTarget(), id));
    EXPECT_EQ(server_->Call("GET", "/api/v1/request-types").status, 200);
  }
  EXPECT_TRUE(Eventually([&] { return Scans(replica, "requests") >= requests + 10; }))
      << Scans(replica, "requests") << " scans of requests on the replica, " << requests
      << " before";
  EXPECT_TRUE(Eventually([&] { return Scans(replica, "request_types") >= types + 5; }));

  // Reads by id leave the replica's counts alone and move the primary's.
  const std::int64_t replicaBefore = Flushed(replica, "requests");
  const std::int64_t primaryBefore = Scans(primary_.URL(), "requests");
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(
        server_->CallAs(user_.accessToken, "GET", "/api/v1/requests/" + std::to_string(id)).status,
        200);
  }
  EXPECT_TRUE(Eventually([&] { return Scans(primary_.URL(), "requests") >= primaryBefore + 10; }));
  EXPECT_EQ(Flushed(replica, "requests"), replicaBefore);
  EXPECT_EQ(LinesWith(server_->Process(), kFellBack), 0);
  ExpectGracefulStop(server_->Process());
}

TEST_F(ReplicaReads, SearchesFallBackToThePrimaryWhileTheReplicaIsDownAndReturn) {
  // Down at start-up: the service starts all the same, on the primary.
  replica_->Stop();
  StartService();
  EXPECT_TRUE(server_->Process().WaitForLine(kFellBack, 5s));
  const std::int64_t first = CreateRequest();
  // Served by the primary: the new request is there without any lag.
  EXPECT_TRUE(Finds(NearbyTarget(), first));
  EXPECT_EQ(server_->Call("GET", "/api/v1/request-types").status, 200);
  EXPECT_EQ(Readiness(), "ready; read replica unreachable, searches use the primary");

  replica_->Start();
  ASSERT_TRUE(server_->Process().WaitForLine(kReturned, 15s));
  EXPECT_EQ(Readiness(), "ready");
  const std::int64_t scans = Scans(replica_->URL(), "requests");
  EXPECT_TRUE(Eventually([&] { return Finds(NearbyTarget(), first); }));
  EXPECT_TRUE(Eventually([&] { return Scans(replica_->URL(), "requests") > scans; }));

  // Lost while serving: the pooled sessions end with the replica, the
  // searches go on without a failed answer, and one line says so.
  replica_->Stop();
  const std::int64_t second = CreateRequest();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Finds(NearbyTarget(), second));
    EXPECT_TRUE(Finds(BoundsTarget(), first));
    EXPECT_EQ(server_->Call("GET", "/api/v1/request-types").status, 200);
  }
  EXPECT_EQ(LinesWith(server_->Process(), kFellBack), 2);
  EXPECT_EQ(LinesWith(server_->Process(), kReturned), 1);
  ExpectGracefulStop(server_->Process());
}

}  // namespace
}  // namespace kestrova::testing
