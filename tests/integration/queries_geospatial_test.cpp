// The two map searches against PostGIS. Each test works around a random
// point, so other suites' requests do not fall inside its radius or box.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// Places requests at known distances or offsets from a random centre, then checks which of them
// the radius and box queries return and in what order. SetUp must run first, because At, Nearby
// and the tests read the centre, requester and type it stores. Away turns a distance and a
// direction into coordinates, At inserts a request there, and Nearby or InBounds runs the query
// under test. IDs then reduces the rows to a list that can be compared with the ids At returned.
const std::vector<std::string> kMapStatuses = {"pending_moderation", "approved", "in_progress"};

// Seventeen significant digits are enough to read the same double back. std::to_string would keep
// six decimals, about 0.1 m of latitude, too coarse for points meant to lie exactly on a box edge.
std::string Num(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

class MapSearch : public DbTest {
 protected:
  void SetUp() override {
    center_ = RandomPoint();
    requester_ = CreateUser().ID;
    type_ = CreateRequestType();
  }

  // The point `meters` from the centre towards the given azimuth, on the spheroid.
  Point Away(double meters, double azimuthDegrees) {
    // PostGIS does the projection, so the test needs no earth model of its own. ST_Project takes
    // the azimuth in radians clockwise from north: 0 is north, 90 degrees is east. The two
    // coordinates come back as one string, longitude first, separated by a space.
    const std::string xy =
        Sql("SELECT ST_X(p::geometry) || ' ' || ST_Y(p::geometry) FROM (SELECT ST_Project("
            "ST_SetSRID(ST_MakePoint(" +
            Num(center_.longitude) + ", " + Num(center_.latitude) + "), 4326)::geography, " +
            Num(meters) + ", radians(" + Num(azimuthDegrees) + ")) p) s");
    Point p{};
    std::sscanf(xy.c_str(), "%lf %lf", &p.longitude, &p.latitude);
    return p;
  }
  // `status` is pasted into the UPDATE as an SQL expression, so a label carries its own quotes
  // ("'rejected'") and "NULL" has none. With nullptr the request keeps the status it was created
  // with.
  std::int64_t At(Point p, const char* status = nullptr) {
    const std::int64_t id = CreateRequest(requester_, type_, p.longitude, p.latitude).ID;
    if (status != nullptr) {
      Sql(std::string("UPDATE requests SET status = ") + status +
          " WHERE id = " + std::to_string(id));
    }
    return id;
  }
  Result<std::vector<database::FindRequestsNearbyRow>> Nearby(std::vector<std::string> statuses,
                                                              double radius, std::int32_t limit,
                                                              std::int32_t offset) {
    database::FindRequestsNearbyParams params;
    // ST_MakePoint takes x before y, so the longitude goes into the first of the two parameters.
    // Swapping them would move the search centre elsewhere.
    params.StMakepoint = center_.longitude;
    params.StMakepoint_2 = center_.latitude;
    params.Column3 = std::move(statuses);
    params.StDwithin = radius;
    params.Limit = limit;
    params.Offset = offset;
    return Run(queries().FindRequestsNearby(ctx(), params));
  }
  Result<std::vector<database::FindRequestsInBoundsRow>> InBounds(double minLon, double minLat,
                                                                  double maxLon, double maxLat) {
    return Run(
        queries().FindRequestsInBounds(ctx(), {kMapStatuses, minLon, minLat, maxLon, maxLat}));
  }
  // Keeps the row order, so comparing the result with an expected vector checks the sorting as
  // well as the selection.
  template <class Rows>
  static std::vector<std::int64_t> IDs(const Rows& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) {
      out.push_back(r.ID);
    }
    return out;
  }

  Point center_{};
  std::int64_t requester_ = 0;
  std::int64_t type_ = 0;
};

TEST_F(MapSearch, RadiusSearchFindsLiveMapStatusesNearestFirst) {
  // The three expected hits lie in different directions, so their order can only follow from
  // distance, not from longitude or latitude alone.
  const std::int64_t near = At(Away(1000, 0));
  const std::int64_t inProgress = At(Away(2000, 90), "'in_progress'");
  const std::int64_t edge = At(Away(4999, 180));
  At(Away(5001, 270));              // just outside
  At(Away(100, 45), "'rejected'");  // wrong status
  At(Away(100, 135), "NULL");       // no status
  // The rejected, status-less and deleted requests all lie 100 m from the centre. If a filter let
  // one through, it would come first in the result, ahead of the one at 1000 m.
  const std::int64_t gone = At(Away(100, 225));
  Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(gone));

  auto rows = Nearby(kMapStatuses, 5000, 100, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(IDs(*rows), (std::vector<std::int64_t>{near, inProgress, edge}));
  ASSERT_EQ(rows->size(), 3u);
  const auto& last = (*rows)[2];
  ASSERT_TRUE(last.DistanceMeters.Valid);
  // Half a metre of tolerance absorbs rounding, yet still tells 4999 from the radius of 5000.
  EXPECT_NEAR(last.DistanceMeters.Float64, 4999, 0.5);
  EXPECT_NEAR((*rows)[0].DistanceMeters.Float64, 1000, 0.5);
  EXPECT_EQ(ToJSON((*rows)[1].Status), R"({"request_status":"in_progress","valid":true})");
  EXPECT_EQ(ToJSON(last.RequesterName), "\"Test User\"");
  EXPECT_EQ(ToJSON(last.RequestTypeIcon), "\"icon\"");
  EXPECT_EQ(last.Address, "1 Test Street");

  // Keys as the clients read them, in order.
  const std::string json = ToJSON(last);
  const char* keys[] = {"id",
                        "title",
                        "description",
                        "address",
                        "city",
                        "urgency",
                        "status",
                        "created_at",
                        "desired_completion_date",
                        "latitude",
                        "longitude",
                        "distance_meters",
                        "request_type_name",
                        "request_type_icon",
                        "requester_name"};
  // Each search starts where the previous key was found, so a key that occurs only earlier in the
  // text gives npos and fails. The quotes around the key keep "status" from matching inside
  // "request_status".
  std::size_t at = 0;
  for (const char* key : keys) {
    const std::size_t found = json.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << json;
    at = found;
  }
}

TEST_F(MapSearch, RadiusSearchPagesAndFilters) {
  // Three points due north at 100, 200 and 300 m give the fixed order a, b, c that the paging
  // cases count on.
  const std::int64_t a = At(Away(100, 0));
  const std::int64_t b = At(Away(200, 0));
  const std::int64_t c = At(Away(300, 0), "'approved'");
  // Limit 1 with offset 1 skips a and returns b; offset 3 skips all three and gives an empty list,
  // not an error. A radius of 150 reaches a at 100 m but not b at 200 m. An empty status list
  // matches nothing; it does not switch the filter off.
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    double radius;
    std::int32_t limit, offset;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"all", kMapStatuses, 1000, 10, 0, {a, b, c}},
      {"page two", kMapStatuses, 1000, 1, 1, {b}},
      {"past the end", kMapStatuses, 1000, 10, 3, {}},
      {"approved only", {"approved"}, 1000, 10, 0, {c}},
      {"empty status list", {}, 1000, 10, 0, {}},
      {"unknown status", {"nonsense"}, 1000, 10, 0, {}},
      {"small radius", kMapStatuses, 150, 10, 0, {a}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto rows = Nearby(cs.statuses, cs.radius, cs.limit, cs.offset);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(IDs(*rows), cs.expected);
  }
}

TEST_F(MapSearch, BoxSearchExcludesTheEdgesAndOtherStatuses) {
  // The random point is the south-west corner of the box here, not its middle, and the box spans
  // 0.01 degrees each way.
  const double minLon = center_.longitude, minLat = center_.latitude;
  const double maxLon = minLon + 0.01, maxLat = minLat + 0.01;
  const std::int64_t inside = At({minLon + 0.005, minLat + 0.005});
  // The edge points are built from the same doubles that are passed as the box limits, so they lie
  // on the boundary and not merely near it.
  At({minLon, minLat + 0.005});          // west edge
  At({maxLon, minLat + 0.005});          // east edge
  At({minLon + 0.005, maxLat});          // north edge
  At({minLon, minLat});                  // corner
  At({maxLon + 0.001, minLat + 0.005});  // outside
  At({minLon + 0.004, minLat + 0.004}, "'rejected'");
  At({minLon + 0.006, minLat + 0.006}, "NULL");

  auto rows = InBounds(minLon, minLat, maxLon, maxLat);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(IDs(*rows), (std::vector<std::int64_t>{inside}));
  const auto& row = (*rows)[0];
  EXPECT_EQ(ToJSON(row.Status), R"({"request_status":"pending_moderation","valid":true})");
  // A billionth of a degree is about 0.1 mm of latitude, so this allows for floating-point noise
  // only.
  EXPECT_NEAR(row.Longitude.Float64, minLon + 0.005, 1e-9);
  EXPECT_NEAR(row.Latitude.Float64, minLat + 0.005, 1e-9);
  const std::string json = ToJSON(row);
  // The box rows put the icon before the type name, the reverse of the radius rows, so the two key
  // orders must not be merged.
  EXPECT_LT(json.find("\"request_type_icon\""), json.find("\"request_type_name\"")) << json;

  auto none = Run(queries().FindRequestsInBounds(ctx(), {{}, minLon, minLat, maxLon, maxLat}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(MapSearch, BoxSearchReturnsThe200Newest) {
  // Longitudes run from 0.00003 to 0.00003 * 250 = 0.0075 degrees east of the west edge, and the
  // latitude is halfway up, so no request touches an edge. The insert names no status, so the rows
  // depend on the column default being one of kMapStatuses.
  const double minLon = center_.longitude, minLat = center_.latitude;
  // 250 requests inside the box, the i-th created i minutes after a fixed instant.
  Sql("INSERT INTO requests (requester_id, request_type_id, title, description, location, "
      "address, created_at) SELECT " +
      std::to_string(requester_) + ", " + std::to_string(type_) +
      ", 'bulk ' || i, 'd', ST_SetSRID(ST_MakePoint(" + Num(minLon) + " + 0.00003 * i, " +
      Num(minLat) +
      " + 0.005), 4326)::geography, 'a', "
      "'2020-01-01 00:00:00+00'::timestamptz + i * interval '1 minute' "
      "FROM generate_series(1, 250) AS i");

  auto rows = InBounds(minLon, minLat, minLon + 0.01, minLat + 0.01);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 200u);
  // Row 0 is the newest, i = 250. Row 199 is therefore i = 250 - 199 = 51, and bulk 1 to 50 are
  // cut off.
  EXPECT_EQ((*rows)[0].Title, "bulk 250");
  EXPECT_EQ((*rows)[199].Title, "bulk 51");
}

}  // namespace
}  // namespace kestrova::testing
