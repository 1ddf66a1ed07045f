// The two map searches against the statements as first written, on a dense
// generated city in a database of its own: hundreds of random centres,
// radii, pages and boxes must give the same rows, in the same order, with the
// same values. Rows at exactly the same distance (or age) may come in either
// order, so a tie cut by the page edge may show different members.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/database/db.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/pg/pool.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

using database::FindRequestsInBoundsParams;
using database::FindRequestsInBoundsRow;
using database::FindRequestsNearbyParams;
using database::FindRequestsNearbyRow;

// The reference: both searches exactly as they were first written.
constexpr pg::Statement kReferenceNearby{
    "ReferenceFindRequestsNearby",
    R"sql(SELECT r.id, r.title, r.description, r.address, r.city, r.urgency, r.status, r.created_at, r.desired_completion_date, ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude, ST_Distance( r.location, ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography ) as distance_meters, rt.name as request_type_name, rt.icon as request_type_icon, (u.first_name || ' ' || u.last_name) as requester_name FROM requests r JOIN request_types rt ON rt.id = r.request_type_id JOIN users u ON u.id = r.requester_id WHERE r.deleted_at IS NULL AND r.status::text = ANY($3::text[]) AND ST_DWithin( r.location, ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography, $4 ) ORDER BY distance_meters LIMIT $5 OFFSET $6)sql"};
// $1 is the status list and $2 to $5 are the west, south, east and north edges. The fixed LIMIT
// 200 is repeated in ExpectSameInBounds, which uses it to tell whether the page was cut, so the
// two must change together. A request without status fails the ANY test and is left out.
constexpr pg::Statement kReferenceInBounds{
    "ReferenceFindRequestsInBounds",
    R"sql(SELECT r.id, r.title, r.urgency, r.status, r.created_at, ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude, rt.icon as request_type_icon, rt.name as request_type_name FROM requests r JOIN request_types rt ON rt.id = r.request_type_id WHERE r.deleted_at IS NULL AND r.status::text = ANY($1::text[]) AND ST_Within( r.location::geometry, ST_MakeEnvelope($2, $3, $4, $5, 4326) ) ORDER BY r.created_at DESC LIMIT 200)sql"};

// The centre is also written as plain numbers inside kGenerate, so moving it here alone would send
// the random searches away from the generated requests.
constexpr double kCentreLon = 13.405;
constexpr double kCentreLat = 52.520;
constexpr int kRequests = 100000;
constexpr int kRandomCases = 500;
// Compared with the clock between cases, so a single slow statement is not interrupted. Running
// over fails the test instead of ending it early with fewer cases.
constexpr auto kTimeBudget = std::chrono::minutes(5);

// 100,000 live requests uniformly within 20 km of the centre, plus soft-
// deleted ones, requests without status, and copies that share a location
// and an age with another request (exact ties), all with a fixed seed.
constexpr const char* kGenerate = R"sql(
SELECT setseed(0.2024);
INSERT INTO users (email, password_hash, first_name, last_name)
SELECT 'map-' || i || '@example.test', '!', 'Map', 'User ' || i FROM generate_series(1, 2000) AS i;
INSERT INTO requests (requester_id, request_type_id, title, description, location, address, city,
                      urgency, status, created_at, updated_at, deleted_at)
SELECT u.lo + floor(random() * 2000)::bigint,
       t.ids[1 + floor(random() * cardinality(t.ids))::int],
       'Request ' || i, 'Description ' || i,
       ST_SetSRID(ST_MakePoint(13.405 + d.r * cos(d.a) / (111320 * cos(radians(52.520))),
                               52.520 + d.r * sin(d.a) / 111320), 4326)::geography,
       'Street ' || (i % 300), CASE WHEN i % 7 = 0 THEN NULL ELSE 'Berlin' END,
       (ARRAY['low', 'normal', 'high'])[1 + i % 3],
       CASE WHEN i % 101 = 0 THEN NULL
            ELSE (ARRAY['pending_moderation', 'approved', 'approved', 'in_progress', 'completed',
                        'rejected', 'cancelled'])[1 + floor(random() * 7)::int]::request_status END,
       now() - random() * interval '90 days', now(),
       CASE WHEN i % 53 = 0 THEN now() END
  FROM generate_series(1, 105000) AS i,
       (SELECT min(id) AS lo FROM users) u,
       (SELECT array_agg(id ORDER BY id) AS ids FROM request_types) t,
       LATERAL (SELECT 20000 * sqrt(random() + 0 * i) AS r, 2 * pi() * random() AS a) d;
INSERT INTO requests (requester_id, request_type_id, title, description, location, address,
                      status, created_at)
SELECT requester_id, request_type_id, 'Copy of ' || id, description, location, address, status,
       created_at
  FROM requests WHERE id % 97 = 0;
)sql";

// Keeps the shell from acting on characters in a URL's query. An unquoted & in ?a=1&b=2 would end
// the command there and run it in the background.
std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// The server URL with another database name.
std::string WithDatabase(const std::string& url, const std::string& name) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  std::string rest = query == std::string::npos ? "" : url.substr(query);
  // Without a path, or when the first slash belongs to the query as in ?host=/tmp, there is no
  // name to replace. The new one goes between the host and the query.
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    return url.substr(0, query) + "/" + name + rest;
  }
  return url.substr(0, slash) + "/" + name + rest;
}

std::string DatabaseName(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) {
    return "postgres";
  }
  // With the slash at 17 and the ? at 21 the length is 21 - 17 - 1 = 3, giving "app". Without a
  // query, find returns npos, the length becomes huge and substr stops at the end of the string.
  return url.substr(slash + 1, url.find('?') - slash - 1);
}

// Runs SQL on a fresh connection to url and returns the first column of the
// first row ("" without one); throws with the server's message.
std::string Value(const std::string& url, const std::string& sql) {
  // libpq returns a connection object even when connecting fails, and it has to be finished too.
  // The owner is therefore set up before the status is looked at, and it also covers the throws
  // below.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect: " + std::string(PQerrorMessage(conn.get())));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  auto status = PQresultStatus(result.get());
  // A command without a result set, such as CREATE DATABASE, ends in COMMAND_OK, and a query ends
  // in TUPLES_OK even with no rows. Other outcomes count as failures.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql.substr(0, 60) + ": " + PQerrorMessage(conn.get()));
  }
  // A command, a query without rows and an SQL NULL all come back as "", so callers cannot tell
  // them apart.
  if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
    return "";
  }
  return PQgetvalue(result.get(), 0, 0);
}

// Only standard output is discarded, so a script's error messages still reach the test log. A
// non-zero exit status becomes an exception, which BuildDataset passes on to SetUpTestSuite.
void RunScript(const std::string& script, const std::string& url) {
  std::string command =
      std::string(KESTROVA_SOURCE_DIR) + "/scripts/" + script + " " + Quoted(url) + " >/dev/null";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error(script + " failed for the map-search database");
  }
}

// Holds one dataset and one pool for the whole suite in static members, because building them is
// too slow to repeat for each test. The tests only read from the database, so they can share it in
// either order. Each search has a pair of helpers, one running the reference statement and one
// calling the query under test, and both use the same pool and therefore the same data.
class MapSearchDifferentialTest : public ::testing::Test {
 protected:
  // Each test runs in a process of its own, possibly beside the others, so
  // every process builds its dataset in a database named after it. A setup
  // failure is kept and fails each test: it must never pass for a skip.
  static void SetUpTestSuite() {
    try {
      BuildDataset();
    } catch (const std::exception& e) {
      setupError_ = e.what();
    }
  }

  // BuildDataset sets pool_ as its last step, so a pool here means that all earlier steps
  // succeeded. When this assertion fails, GoogleTest does not run the test body.
  void SetUp() override { ASSERT_TRUE(pool_) << "map-search dataset not ready: " << setupError_; }

  static void BuildDataset() {
    std::string testURL = TestDatabaseURL();
    std::string name = DatabaseName(testURL) + "_map_search_" + std::to_string(::getpid());
    adminURL_ = testURL;
    // Recorded before the database is created, so that TearDownTestSuite can also drop one whose
    // setup failed halfway.
    databaseName_ = name;
    url_ = WithDatabase(testURL, name);
    // Process ids are reused, so an earlier run may have left a database with this name. DROP and
    // CREATE DATABASE cannot run in a transaction block, and several statements in one PQexec
    // string share a transaction, so each goes in a call of its own.
    Value(testURL, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    Value(testURL, "CREATE DATABASE " + name);
    // Both statements cost enough to be compiled on every run otherwise,
    // which only slows the comparison.
    Value(testURL, "ALTER DATABASE " + name + " SET jit = off");
    // The order matters: the seed needs the migrated tables, and kGenerate reads its type ids from
    // request_types without adding any itself.
    RunScript("db-migrate", url_);
    RunScript("db-seed", url_);
    // The script has to go in one call. setseed holds for one session and Value opens a new
    // connection each time, so splitting it would leave the later random() calls unseeded.
    Value(url_, kGenerate);
    // Vacuumed as a live table would be, so the index-only paths are taken.
    Value(url_, "VACUUM ANALYZE");

    auto config = pg::ParseConfig(url_);
    if (!config) {
      throw std::runtime_error("bad map-search database URL: " + config.error().message());
    }
    auto pool = TestPool::Get().Run(pg::Pool::Create(*config));
    if (!pool) {
      throw std::runtime_error("cannot open the map-search pool: " + pool.error().message());
    }
    pool_ = std::move(*pool);
  }

  static void TearDownTestSuite() {
    // The pool is closed before its database is dropped. It is null when the setup failed, yet the
    // database may exist by then, so the drop below has its own check.
    if (pool_) {
      pool_->Close();
      pool_.reset();
    }
    if (!databaseName_.empty()) {
      try {
        // Sent through adminURL_ because a session cannot drop the database it is connected to.
        Value(adminURL_, "DROP DATABASE IF EXISTS " + databaseName_ + " WITH (FORCE)");
      } catch (const std::exception&) {
        // A database left behind only costs space in the throwaway cluster.
      }
    }
  }

  template <class T>
  static T Run(Task<T> task) {
    return TestPool::Get().Run(std::move(task), std::chrono::seconds(60));
  }

  // Reads the reference result into the same row type that the query under test returns.
  // ScanRecord wants the columns to be the record's keys in the record's order, so the select
  // lists of the reference statements must stay in step with the row types.
  template <class Row>
  static std::vector<Row> RunReference(const pg::Statement& stmt, pg::Params params) {
    ContextPtr ctx = Context::Background();
    auto rows = Run(pool_->Query(*ctx, stmt, std::move(params)));
    if (!rows) {
      throw std::runtime_error("reference statement failed: " + rows.error().message());
    }
    std::vector<Row> out;
    while (rows->Next()) {
      Row row{};
      if (auto read = rows->ScanRecord(row); !read) {
        throw std::runtime_error("reference row: " + read.error().message());
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // The arguments are bound by position: longitude, latitude, statuses, radius in metres, limit,
  // offset. Longitude comes first because ST_MakePoint takes x before y.
  static std::vector<FindRequestsNearbyRow> ReferenceNearby(const FindRequestsNearbyParams& p) {
    return RunReference<FindRequestsNearbyRow>(
        kReferenceNearby,
        pg::MakeParams(p.StMakepoint, p.StMakepoint_2, p.Column3, p.StDwithin, p.Limit, p.Offset));
  }
  static std::vector<FindRequestsInBoundsRow> ReferenceInBounds(
      const FindRequestsInBoundsParams& p) {
    return RunReference<FindRequestsInBoundsRow>(
        kReferenceInBounds, pg::MakeParams(p.Column1, p.StMakeenvelope, p.StMakeenvelope_2,
                                           p.StMakeenvelope_3, p.StMakeenvelope_4));
  }
  // Calls the query under test. An error is thrown, not turned into an empty list, which could
  // otherwise match a reference page that is empty as well.
  static std::vector<FindRequestsNearbyRow> Nearby(const FindRequestsNearbyParams& p) {
    ContextPtr ctx = Context::Background();
    auto queries = database::New(*pool_);
    auto rows = Run(queries.FindRequestsNearby(*ctx, p));
    if (!rows) {
      throw std::runtime_error("FindRequestsNearby failed: " + rows.error().message());
    }
    return std::move(*rows);
  }
  static std::vector<FindRequestsInBoundsRow> InBounds(const FindRequestsInBoundsParams& p) {
    ContextPtr ctx = Context::Background();
    auto queries = database::New(*pool_);
    auto rows = Run(queries.FindRequestsInBounds(*ctx, p));
    if (!rows) {
      throw std::runtime_error("FindRequestsInBounds failed: " + rows.error().message());
    }
    return std::move(*rows);
  }

  // A request's coordinate, to put a centre or a box edge exactly on it.
  static double Coordinate(const std::string& axis, std::int64_t id) {
    // The value travels as text. PostgreSQL by default prints a float8 with enough digits to
    // restore it exactly, and the cases that put an edge right on a request depend on that. For an
    // unknown id Value returns "" and std::stod throws.
    return std::stod(
        Value(url_, "SELECT ST_" + axis +
                        "(location::geometry) FROM requests WHERE id = " + std::to_string(id)));
  }

  static std::string url_;
  static std::string adminURL_;
  static std::string databaseName_;
  // What went wrong in BuildDataset; SetUp shows it in each test's failure.
  static std::string setupError_;
  static std::shared_ptr<pg::Pool> pool_;
};

std::string MapSearchDifferentialTest::url_;
std::string MapSearchDifferentialTest::adminURL_;
std::string MapSearchDifferentialTest::databaseName_;
std::string MapSearchDifferentialTest::setupError_;
std::shared_ptr<pg::Pool> MapSearchDifferentialTest::pool_;

// Same length, the same sort key at every position, the same members in
// every run of equal keys that the page edges do not cut, and identical rows
// wherever both sides return the same request.
template <class Row, class KeyOf>
void ExpectSameRanking(const std::vector<Row>& want, const std::vector<Row>& got, KeyOf keyOf,
                       bool cutAtStart, bool cutAtEnd, const std::string& label) {
  // The loops below index both vectors up to want.size(), so unequal lengths have to end the
  // comparison here.
  ASSERT_EQ(got.size(), want.size()) << label;
  std::map<std::int64_t, std::string> wantByID;
  for (const auto& row : want) {
    wantByID[row.ID] = ToJSON(row);
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(keyOf(got[i]), keyOf(want[i])) << label << " at position " << i;
    // An id missing from the reference page is not yet an error, since it may belong to a tie cut
    // by the page edge. The loop over runs decides that.
    if (auto found = wantByID.find(got[i].ID); found != wantByID.end()) {
      ASSERT_EQ(ToJSON(got[i]), found->second) << label;
    }
  }
  // Walks the runs of equal keys as half-open ranges. Keys 5, 7, 7, 9 give [0,1), [1,3) and [3,4).
  // Inside a run the order is free, so membership is checked by id and not by position.
  for (std::size_t begin = 0; begin < want.size();) {
    std::size_t end = begin + 1;
    while (end < want.size() && keyOf(want[end]) == keyOf(want[begin])) {
      ++end;
    }
    // A run touching a cut edge may continue on the neighbouring page, where either side may have
    // put other members. With keys 5, 7, 7 and a limit of 3, the two 7s are exempt from the
    // membership check, while the 5 is still checked if the offset is 0.
    bool cut = (begin == 0 && cutAtStart) || (end == want.size() && cutAtEnd);
    if (!cut) {
      for (std::size_t i = begin; i < end; ++i) {
        ASSERT_TRUE(wantByID.contains(got[i].ID))
            << label << ": request " << got[i].ID << " is not in the reference page";
      }
    }
    begin = end;
  }
}

void ExpectSameNearby(const std::vector<FindRequestsNearbyRow>& want,
                      const std::vector<FindRequestsNearbyRow>& got,
                      const FindRequestsNearbyParams& p, const std::string& label) {
  // A positive offset means that the first tie may have begun on the page before. A full page
  // means that the last one may go on after it, while a shorter page has reached the end of the
  // matches.
  ExpectSameRanking(
      want, got, [](const FindRequestsNearbyRow& row) { return ToJSON(row.DistanceMeters); },
      p.Offset > 0, static_cast<int>(want.size()) == p.Limit, label);
}

void ExpectSameInBounds(const std::vector<FindRequestsInBoundsRow>& want,
                        const std::vector<FindRequestsInBoundsRow>& got, const std::string& label) {
  // This search has no offset, so its first run is always whole. Only a page filled to the
  // statement's limit of 200 can cut the last one.
  ExpectSameRanking(
      want, got, [](const FindRequestsInBoundsRow& row) { return ToJSON(row.CreatedAt); }, false,
      want.size() == 200, label);
}

std::string Describe(const FindRequestsNearbyParams& p) {
  std::string statuses;
  for (const auto& s : p.Column3) {
    statuses += s + " ";
  }
  char text[256];
  // %.17g prints enough digits to restore each double exactly, so a failing case can be replayed
  // from its label.
  std::snprintf(text, sizeof text, "nearby(%.17g, %.17g, [%s], %.17g, %d, %d)", p.StMakepoint,
                p.StMakepoint_2, statuses.c_str(), p.StDwithin, p.Limit, p.Offset);
  return text;
}

std::string Describe(const FindRequestsInBoundsParams& p) {
  char text[256];
  std::snprintf(text, sizeof text, "bounds(%zu statuses, %.17g, %.17g, %.17g, %.17g)",
                p.Column1.size(), p.StMakeenvelope, p.StMakeenvelope_2, p.StMakeenvelope_3,
                p.StMakeenvelope_4);
  return text;
}

const std::vector<std::string> kMapStatuses{"pending_moderation", "approved", "in_progress"};
// kMapStatuses stands twice to be drawn in two of five cases. It must be defined above this list,
// which copies it during initialisation.
const std::vector<std::vector<std::string>> kStatusChoices{
    kMapStatuses,
    kMapStatuses,
    {"approved"},
    {"completed", "rejected"},
    {"pending_moderation", "approved", "rejected", "in_progress", "completed", "cancelled"},
};

TEST_F(MapSearchDifferentialTest, RandomSearchesMatchTheReference) {
  // A fixed seed makes the draws repeat from run to run. They all come from this one generator in
  // sequence, so adding or removing a draw changes the cases that follow.
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Gives 0 to n - 1, so n must be at least 1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const std::int64_t maxID = std::stoll(Value(url_, "SELECT max(id) FROM requests"));
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;

  for (int i = 0; i < kRandomCases; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stopped after " << i << " cases";
    // A centre inside the city (now and then exactly on a request, or beyond
    // the city's edge), a radius from 50 m to 20 km evenly on a log scale.
    double angle = 2 * M_PI * unit(random);
    // The square root spreads the centres evenly over the area of the disc: a draw of 0.25 gives
    // 12,000 m, and a quarter of the area lies within half the radius. Without it they would crowd
    // around the middle. The requests end at 20,000 m, so about three in ten centres fall outside
    // the city.
    double distance = 24000 * std::sqrt(unit(random));
    // A degree of latitude is about 111,320 m, but a degree of longitude shrinks with the cosine
    // of the latitude, to about 67,700 m here. kGenerate uses the same conversion.
    double lon =
        kCentreLon + distance * std::cos(angle) / (111320 * std::cos(kCentreLat * M_PI / 180));
    double lat = kCentreLat + distance * std::sin(angle) / 111320;
    if (pick(10) == 0) {
      std::int64_t id = 1 + pick(static_cast<int>(maxID));
      lon = Coordinate("X", id);
      lat = Coordinate("Y", id);
    }
    FindRequestsNearbyParams nearby;
    nearby.StMakepoint = lon;
    nearby.StMakepoint_2 = lat;
    nearby.Column3 = kStatusChoices[pick(static_cast<int>(kStatusChoices.size()))];
    // Draws of 0, 0.5 and 1 give 50, 1,000 and 20,000 m, so small radii are tried as often as
    // large ones.
    nearby.StDwithin = 50 * std::pow(400.0, unit(random));
    nearby.Limit = pick(4) == 0 ? 1 + pick(200) : 1 + pick(30);
    // A third of the cases start at the first row, a sixth skip up to 499 rows and the remaining
    // half skip up to 59.
    nearby.Offset = pick(3) == 0 ? 0 : pick(4) == 0 ? pick(500) : pick(60);
    std::string label = "case " + std::to_string(i) + ": " + Describe(nearby);
    ExpectSameNearby(ReferenceNearby(nearby), Nearby(nearby), nearby, label);
    // A failed ASSERT in a helper returns from that helper only. Without this check the loop would
    // go on and report further mismatches.
    if (HasFatalFailure()) {
      return;
    }

    // A box of 50 m to 5 km a side around the same centre; now and then
    // with an edge exactly on a request inside it.
    double halfWidth = 25 * std::pow(100.0, unit(random)) / (111320 * std::cos(lat * M_PI / 180));
    // Half a side, from 25 to 2,500 m; a draw of 0.5 gives 250 m, so a box 500 m high.
    double halfHeight = 25 * std::pow(100.0, unit(random)) / 111320;
    FindRequestsInBoundsParams bounds{nearby.Column3, lon - halfWidth, lat - halfHeight,
                                      lon + halfWidth, lat + halfHeight};
    if (pick(4) == 0) {
      // The server picks the request with its own random(), outside the seed above, and the label
      // is built from the final edges. Status and deletion are not filtered, so the request may be
      // one that the searches leave out.
      auto inside = Value(
          url_, "SELECT id FROM requests WHERE ST_Within(location::geometry, ST_MakeEnvelope(" +
                    std::to_string(bounds.StMakeenvelope) + "," +
                    std::to_string(bounds.StMakeenvelope_2) + "," +
                    std::to_string(bounds.StMakeenvelope_3) + "," +
                    std::to_string(bounds.StMakeenvelope_4) + ", 4326)) ORDER BY random() LIMIT 1");
      // A small box, or one beyond the city's edge, may hold no request; it is then compared as it
      // is.
      if (!inside.empty()) {
        // One vertical and one horizontal edge move onto the request, which puts it on a corner.
        // ST_Within does not count a point on the boundary as inside, so a search that uses an
        // inclusive comparison would return a row too many.
        std::int64_t id = std::stoll(inside);
        (pick(2) == 0 ? bounds.StMakeenvelope : bounds.StMakeenvelope_3) = Coordinate("X", id);
        (pick(2) == 0 ? bounds.StMakeenvelope_2 : bounds.StMakeenvelope_4) = Coordinate("Y", id);
      }
    }
    ExpectSameInBounds(ReferenceInBounds(bounds), InBounds(bounds),
                       "case " + std::to_string(i) + ": " + Describe(bounds));
    if (HasFatalFailure()) {
      return;
    }
  }
}

TEST_F(MapSearchDifferentialTest, EdgeSearchesMatchTheReference) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::int64_t id =
      std::stoll(Value(url_, "SELECT min(id) FROM requests WHERE status = 'approved'"));
  double x = Coordinate("X", id);
  double y = Coordinate("Y", id);

  struct NearbyCase {
    std::string name;
    FindRequestsNearbyParams params;
  };
  // The values are longitude, latitude, statuses, radius, limit and offset. No expected rows are
  // written down: each case asks only that both sides agree, and two empty pages count as
  // agreement.
  const std::vector<NearbyCase> nearbyCases{
      {"a page past every match", {x, y, kMapStatuses, 300, 20, 400}},
      {"the last partial page", {x, y, kMapStatuses, 400, 20, 300}},
      {"no row asked for", {x, y, kMapStatuses, 5000, 0, 0}},
      {"only an offset", {x, y, kMapStatuses, 5000, 0, 30}},
      {"no status", {x, y, {}, 5000, 20, 0}},
      {"a status nobody near has", {x, y, {"no such status"}, 20000, 20, 0}},
      {"a centre on a request", {x, y, {"approved"}, 50, 5, 0}},
      {"a centre far from the city", {10.0, 50.0, kMapStatuses, 20000, 20, 0}},
      {"a radius of zero", {x, y, kMapStatuses, 0, 20, 0}},
      {"the whole city in one page", {kCentreLon, kCentreLat, {"cancelled"}, 20000, 200, 2000}},
  };
  // There is no check for a fatal failure here, so one mismatching case does not keep the others
  // from running.
  for (const auto& c : nearbyCases) {
    ExpectSameNearby(ReferenceNearby(c.params), Nearby(c.params), c.params, c.name);
  }

  struct BoundsCase {
    std::string name;
    FindRequestsInBoundsParams params;
  };
  // The values are the statuses, then the west, south, east and north edges. Both statements must
  // accept the infinite, NaN and swapped edges, since an error on either side throws and ends the
  // test.
  const std::vector<BoundsCase> boundsCases{
      {"a request on the west edge", {kMapStatuses, x, y - 0.01, x + 0.01, y + 0.01}},
      {"a request on the north-east corner", {kMapStatuses, x - 0.01, y - 0.01, x, y}},
      {"corners given the other way round", {kMapStatuses, x + 0.01, y + 0.01, x - 0.01, y - 0.01}},
      {"a box of no width", {kMapStatuses, x, y - 0.01, x, y + 0.01}},
      {"a box of no size on a request", {kMapStatuses, x, y, x, y}},
      {"an unbounded box", {kMapStatuses, -inf, -inf, inf, inf}},
      {"a box that is not a number", {kMapStatuses, nan, y - 0.01, x + 0.01, y + 0.01}},
      {"the whole world", {{"approved"}, -180, -90, 180, 90}},
      {"no status", {{}, x - 0.01, y - 0.01, x + 0.01, y + 0.01}},
  };
  for (const auto& c : boundsCases) {
    ExpectSameInBounds(ReferenceInBounds(c.params), InBounds(c.params), c.name);
  }
}

}  // namespace
}  // namespace kestrova::testing
