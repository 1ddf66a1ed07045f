// The two map searches: by radius around a point and inside a rectangle.

#include <string>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"

namespace kestrova::testing {
namespace {

// Checks the two searches that place requests on a map, one by distance from a point and one by a
// rectangle. The target builders turn coordinates into query strings, rows are put in through the
// API or in bulk through SQL, and the ids or titles in the answer are compared in order. Tests
// rely on OceanPoint for an area with no other requests within reach, since they compare complete
// result lists and exact counts. Refused queries are written out as raw text so that malformed
// values reach the server unchanged.
class RequestsSearch : public RequestsE2E {
 protected:
  // The extra parameters are appended as they stand, so they must already be encoded and must not
  // begin with an ampersand.
  static std::string NearbyTarget(GeoPoint p, std::string_view extra = "") {
    std::string target =
        "/api/v1/requests/nearby?lat=" + NumberText(p.lat) + "&lon=" + NumberText(p.lon);
    if (!extra.empty()) {
      target.append("&").append(extra);
    }
    return target;
  }
  // Longitude comes before latitude here, while a GeoPoint is filled latitude first. All four are
  // doubles, so swapped arguments would compile.
  static std::string BoundsTarget(double minLon, double minLat, double maxLon, double maxLat,
                                  std::string_view extra = "") {
    std::string target = "/api/v1/requests/bounds?min_lon=" + NumberText(minLon) +
                         "&min_lat=" + NumberText(minLat) + "&max_lon=" + NumberText(maxLon) +
                         "&max_lat=" + NumberText(maxLat);
    if (!extra.empty()) {
      target.append("&").append(extra);
    }
    return target;
  }
  // count pending requests of user a little north of p, created a second apart.
  static void InsertAround(const TestUser& user, GeoPoint p, int count) {
    // Row n lies n * 0.00001 degrees north, about 1.1 metres per step, so 105 rows reach roughly
    // 117 metres. Since now() is fixed within a statement, the times are exactly a second apart,
    // and "bulk 1" is both the nearest and the newest.
    Sql("INSERT INTO requests (requester_id, request_type_id, title, description, location, "
        "address, created_at) SELECT " +
        std::to_string(user.id) + ", " + std::to_string(SeededTypeID()) +
        ", 'bulk ' || n, 'd', ST_SetSRID(ST_MakePoint(" + NumberText(p.lon) + ", " +
        NumberText(p.lat) +
        " + n * 0.00001), 4326)::geography, '', now() - n * interval '1 "
        "second' FROM generate_series(1, " +
        std::to_string(count) + ") AS n");
  }
};

// A query string without its question mark, and the error it must give.
struct RefusedQuery {
  std::string query;
  std::string message;
};

TEST_F(RequestsSearch, NearbyRefusesMissingOrMalformedValues) {
  const TestUser user = NewUser();
  // Missing values are reported before malformed ones, and an empty value counts as missing. 1e400
  // is too large for a double and is refused. 0x1 lacks the exponent that the hexadecimal form
  // needs, and an underscore may not end a number.
  const std::vector<RefusedQuery> cases = {
      {"", "lat and lon are required"},
      {"lat=10", "lat and lon are required"},
      {"lat=10&lon=", "lat and lon are required"},
      {"lon=10", "lat and lon are required"},
      {"lat=x&lon=y", "invalid latitude"},  // latitude is read first
      {"lat=10&lon=y", "invalid longitude"},
      {"lat=1e400&lon=10", "invalid latitude"},
      {"lat=10&lon=0x1", "invalid longitude"},
      {"lat=10&lon=10&radius=far", "invalid radius"},
      {"lat=10&lon=10&radius=1_", "invalid radius"},
  };
  for (const RefusedQuery& c : cases) {
    SCOPED_TRACE(c.query);
    ApiResponse response = Get(user, "/api/v1/requests/nearby?" + c.query);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, ErrorBody(c.message));
  }
}

TEST_F(RequestsSearch, NearbyReadsEveryFloatForm) {
  const TestUser user = NewUser();
  // These are read as numbers: 0x1.8p1 is 1.5 * 2 = 3, and -1_0.5 is -10.5. The plus sign is sent
  // as %2B because a bare one in a query means a space. 1e-400 is too small for a double but isn't
  // refused, unlike 1e400. A latitude of 200 or a negative radius is no error either.
  for (const char* query :
       {"lat=1.5e1&lon=0x1.8p1", "lat=%2B10&lon=-1_0.5", "lat=10&lon=10&radius=Infinity",
        "lat=10&lon=10&radius=-1", "lat=1e-400&lon=10", "lat=200&lon=10"}) {
    SCOPED_TRACE(query);
    ApiResponse response = Get(user, std::string("/api/v1/requests/nearby?") + query);
    EXPECT_EQ(response.status, 200) << response.body;
  }
}

TEST_F(RequestsSearch, NearbyFindsWithinTheDefaultRadiusNearestFirst) {
  const TestUser user = NewUser();
  const GeoPoint centre = OceanPoint();
  // The requests are created out of distance order, so a result in order of creation would fail
  // the comparison below.
  const std::int64_t far = CreateRequestAt(user, EastOf(centre, 3000), "far");
  // 4999 metres here and 5001 below enclose the default radius of 5000 from both sides.
  const std::int64_t inside = CreateRequestAt(user, EastOf(centre, 4999), "edge inside");
  const std::int64_t near = CreateRequestAt(user, EastOf(centre, 10), "near");
  CreateRequestAt(user, EastOf(centre, 5001), "edge outside");
  // This request and the completed one at 50 metres lie well inside the radius, so only their
  // status can keep them out of the result.
  const std::int64_t rejected = CreateRequestAt(user, EastOf(centre, 20), "rejected");
  SetStatus(rejected, "rejected");
  const std::int64_t inProgress = CreateRequestAt(user, EastOf(centre, 30), "in progress");
  SetStatus(inProgress, "in_progress");
  const std::int64_t approved = CreateRequestAt(user, EastOf(centre, 40), "approved");
  SetStatus(approved, "approved");
  const std::int64_t completed = CreateRequestAt(user, EastOf(centre, 50), "completed");
  SetStatus(completed, "completed");

  ApiResponse response = Get(user, NearbyTarget(centre));
  ASSERT_EQ(response.status, 200) << response.body;
  // In metres the order is 10, 30, 40, 3000 and 4999. The first request was never approved, so one
  // pending moderation is listed too.
  EXPECT_EQ(Ids(response), (std::vector<std::int64_t>{near, inProgress, approved, far, inside}));
  const boost::json::value rows = response.Json();
  const auto& edge = rows.as_array()[4].as_object();
  EXPECT_NEAR(edge.at("distance_meters").to_number<double>(), 4999, 0.5);
  EXPECT_EQ(edge.at("requester_name").as_string(), "Ada Lovelace");

  // A radius given in the query replaces the default; paging applies.
  EXPECT_EQ(Ids(Get(user, NearbyTarget(centre, "radius=35"))),
            (std::vector<std::int64_t>{near, inProgress}));
  // Skipping one drops the request at 10 metres, and the next two are those at 30 and 40.
  EXPECT_EQ(Ids(Get(user, NearbyTarget(centre, "limit=2&offset=1"))),
            (std::vector<std::int64_t>{inProgress, approved}));
  // A negative radius is accepted but matches nothing. The line after it searches around a new
  // ocean point, which must lie farther than the default radius from the requests made here.
  EXPECT_EQ(Get(user, NearbyTarget(centre, "radius=-1")).body, "[]\n");
  EXPECT_EQ(Get(user, NearbyTarget(OceanPoint())).body, "[]\n");
}

TEST_F(RequestsSearch, NearbyPagesAreAtMost20UnlessAValidLimitIsGiven) {
  const TestUser user = NewUser();
  const GeoPoint centre = OceanPoint();
  // Five more rows than the largest page, so that a second page of 100 is left partly filled.
  InsertAround(user, centre, 105);
  EXPECT_EQ(Ids(Get(user, NearbyTarget(centre))).size(), 20u);
  // A limit that is too large falls back to the default of 20; it isn't lowered to 100.
  EXPECT_EQ(Ids(Get(user, NearbyTarget(centre, "limit=500"))).size(), 20u);
  EXPECT_EQ(Ids(Get(user, NearbyTarget(centre, "limit=100"))).size(), 100u);
  EXPECT_EQ(Ids(Get(user, NearbyTarget(centre, "limit=100&offset=100"))).size(), 5u);
}

TEST_F(RequestsSearch, BoundsRefusesMissingOrMalformedCorners) {
  const TestUser user = NewUser();
  // When all four are malformed the first is named, and each following row repairs one more corner
  // to reach the next message. 1e999 overflows a double and counts as malformed.
  const std::vector<RefusedQuery> cases = {
      {"", "min_lon, min_lat, max_lon, max_lat are required"},
      {"min_lon=1&min_lat=1&max_lon=2", "min_lon, min_lat, max_lon, max_lat are required"},
      {"min_lon=1&min_lat=1&max_lon=2&max_lat=", "min_lon, min_lat, max_lon, max_lat are required"},
      {"min_lon=a&min_lat=b&max_lon=c&max_lat=d", "invalid min_lon"},
      {"min_lon=1&min_lat=b&max_lon=c&max_lat=d", "invalid min_lat"},
      {"min_lon=1&min_lat=1&max_lon=c&max_lat=d", "invalid max_lon"},
      {"min_lon=1&min_lat=1&max_lon=2&max_lat=1e999", "invalid max_lat"},
  };
  for (const RefusedQuery& c : cases) {
    SCOPED_TRACE(c.query);
    ApiResponse response = Get(user, "/api/v1/requests/bounds?" + c.query);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, ErrorBody(c.message));
  }
}

TEST_F(RequestsSearch, BoundsFindsInsideTheBoxNewestFirstWithoutItsEdges) {
  const TestUser user = NewUser();
  const GeoPoint p = OceanPoint();
  const double minLon = p.lon;
  const double minLat = p.lat;
  const double maxLon = p.lon + 0.02;
  const double maxLat = p.lat + 0.02;
  const std::int64_t older = CreateRequestAt(user, {minLat + 0.005, minLon + 0.005}, "older");
  const std::int64_t newer = CreateRequestAt(user, {minLat + 0.01, minLon + 0.01}, "newer");
  // This point and the next lie exactly on the border, built from the same values as the box
  // itself. The one after them is 0.001 degrees, about 111 metres, outside.
  CreateRequestAt(user, {minLat + 0.01, minLon}, "on the west edge");
  CreateRequestAt(user, {maxLat, minLon + 0.01}, "on the north edge");
  CreateRequestAt(user, {minLat - 0.001, minLon + 0.01}, "just south");
  const std::int64_t rejected = CreateRequestAt(user, {minLat + 0.015, minLon + 0.015}, "rejected");
  SetStatus(rejected, "rejected");
  // Makes the order certain, since the two requests were created only moments apart.
  Sql("UPDATE requests SET created_at = now() - interval '1 hour' WHERE id = " +
      std::to_string(older));

  ApiResponse response = Get(user, BoundsTarget(minLon, minLat, maxLon, maxLat));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Ids(response), (std::vector<std::int64_t>{newer, older}));
  std::vector<std::string> keys;
  // Kept in a variable because the loop walks an object inside it; a temporary could be destroyed
  // before the first pass.
  const boost::json::value rows = response.Json();
  for (const auto& member : rows.as_array()[0].as_object()) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "title", "urgency", "status", "created_at", "latitude",
                                      "longitude", "request_type_icon", "request_type_name"}));
  // A box whose minimum exceeds its maximum is not refused: the store decides.
  EXPECT_EQ(Get(user, BoundsTarget(maxLon, maxLat, minLon, minLat)).status, 200);
}

TEST_F(RequestsSearch, BoundsGivesAtMost200NewestWhateverTheLimit) {
  const TestUser user = NewUser();
  const GeoPoint p = OceanPoint();
  // Starting 0.001 degrees inside the corner, the 250 rows end at 0.0035 degrees north of it, well
  // within the 0.01 degree box. Only the cap can therefore leave rows out.
  InsertAround(user, {p.lat + 0.001, p.lon + 0.001}, 250);
  const std::string box = BoundsTarget(p.lon, p.lat, p.lon + 0.01, p.lat + 0.01);
  // Neither a smaller limit, nor a larger one, nor an offset changes the result: this search
  // ignores paging.
  for (const char* paging : {"", "&limit=1", "&limit=500&offset=100"}) {
    SCOPED_TRACE(paging);
    ApiResponse response = Get(user, box + paging);
    ASSERT_EQ(response.status, 200);
    const boost::json::value json = response.Json();
    const auto& rows = json.as_array();
    ASSERT_EQ(rows.size(), 200u);
    // The newest is "bulk 1", created last-but-none; the oldest 50 are left out.
    EXPECT_EQ(rows[0].as_object().at("title").as_string(), "bulk 1");
    // Index i holds "bulk i + 1", so checking both ends with 200 rows in between shows which rows
    // the cap kept.
    EXPECT_EQ(rows[199].as_object().at("title").as_string(), "bulk 200");
  }
}

}  // namespace
}  // namespace kestrova::testing
