// Creating, reading and listing help requests, and the request-type catalogue.

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"

namespace kestrova::testing {
namespace {

// Exercises creation, reading and listing of help requests and the public type catalogue through
// the running service, then checks many of the effects directly in the database. One server,
// started by the fixture, serves the whole suite, and its rows are not cleared between tests.
// Tests therefore stay apart by registering fresh users and filtering their counts by requester
// id. Most calls go through Post and Get, which send the user's token, while the tests of
// anonymous access use Api().Call.
class RequestsCreateRead : public RequestsE2E {};

// One row of the refusal table: name only labels a failure, body is sent verbatim, and message
// must be the whole error text, since it is compared through ErrorBody.
struct RefusedCreation {
  std::string name;
  std::string body;
  std::string message;
};

// The user is registered for this test alone, so a single count after the loop covers every case:
// one stored row from any of them makes it non-zero.
TEST_F(RequestsCreateRead, RefusedCreationsAnswer400AndStoreNothing) {
  const TestUser user = NewUser();
  const GeoPoint p = OceanPoint();
  const std::string type = std::to_string(SeededTypeID());
  const std::string lat = NumberText(p.lat);
  const std::string lon = NumberText(p.lon);
  // Starts with a comma, so it can only follow an earlier member of the object.
  const std::string coords = ",\"latitude\":" + lat + ",\"longitude\":" + lon;
  // Each case pins which check answers first. The fractional type id also lacks a description and
  // a location, yet expects the decoding error, so decoding comes before the required fields. A
  // coordinate of 0 or -0.0 counts as not given, even when the other one is valid.
  const std::vector<RefusedCreation> cases = {
      {"empty body", "", "invalid request body"},
      {"array body", "[]", "invalid request body"},
      {"latitude as text",
       "{\"title\":\"t\",\"description\":\"d\",\"latitude\":\"" + lat + "\",\"longitude\":" + lon +
           "}",
       "invalid request body"},
      {"date as number", RequestBody(p, "t", "\"desired_completion_date\":20250301"),
       "invalid request body"},
      {"requester_id as text", RequestBody(p, "t", "\"requester_id\":\"7\""),
       "invalid request body"},
      {"fractional type id", "{\"request_type_id\":1.5,\"title\":\"t\"}", "invalid request body"},
      // Checked in the order title, description, location.
      {"nothing given", "{}", "title is required"},
      {"no title nor description", "{\"title\":\"\",\"description\":\"\"" + coords + "}",
       "title is required"},
      {"no description", "{\"title\":\"t\"" + coords + "}", "description is required"},
      {"no latitude", "{\"title\":\"t\",\"description\":\"d\",\"longitude\":" + lon + "}",
       "location is required"},
      {"latitude 0", "{\"title\":\"t\",\"description\":\"d\",\"latitude\":0,\"longitude\":10}",
       "location is required"},
      {"longitude -0", "{\"title\":\"t\",\"description\":\"d\",\"latitude\":10,\"longitude\":-0.0}",
       "location is required"},
      // The date is checked after the location and before the store.
      {"date in no known layout", RequestBody(p, "t", "\"desired_completion_date\":\"next week\""),
       "invalid desired_completion_date"},
      {"date and time without zone",
       RequestBody(p, "t", "\"desired_completion_date\":\"2025-03-01T10:00:00\""),
       "invalid desired_completion_date"},
      {"impossible date", RequestBody(p, "t", "\"desired_completion_date\":\"2025-02-30\""),
       "invalid desired_completion_date"},
      {"bad date but no location",
       "{\"title\":\"t\",\"description\":\"d\",\"desired_completion_date\":\"x\"}",
       "location is required"},
  };
  for (const RefusedCreation& c : cases) {
    SCOPED_TRACE(c.name);
    ApiResponse response = Post(user, "/api/v1/requests", c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.Header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, ErrorBody(c.message));
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM requests WHERE requester_id = " + std::to_string(user.id)),
            "0");
}

// The type id passes decoding because it is a well-formed integer; only the insert can refuse it.
TEST_F(RequestsCreateRead, AnUnknownRequestTypeFailsInTheStoreWith400) {
  const TestUser user = NewUser();
  const GeoPoint p = OceanPoint();
  std::string body = RequestBody(p);
  // Replaces the first occurrence of the seeded id's digits. That is the type id itself, because
  // RequestBody writes it as the first member and no digit precedes it.
  body.replace(body.find(std::to_string(SeededTypeID())), std::to_string(SeededTypeID()).size(),
               "987654321987");
  ApiResponse response = Post(user, "/api/v1/requests", body);
  EXPECT_EQ(response.status, 400);
  // Only a fragment is matched, so the rest of the message may change without breaking the test.
  EXPECT_NE(response.Error().find("foreign key"), std::string::npos) << response.body;
  EXPECT_EQ(Sql("SELECT count(*) FROM requests WHERE requester_id = " + std::to_string(user.id)),
            "0");
}

// The body names another user as requester, and the row must still belong to the owner of the
// token. Optional texts sent as empty strings must come back as null.
TEST_F(RequestsCreateRead, CreatesForTheCallerWhateverTheBodyNames) {
  const TestUser user = NewUser();
  const TestUser other = NewUser();
  const GeoPoint p = OceanPoint();
  ApiResponse response =
      Post(user, "/api/v1/requests",
           RequestBody(p, "Fix <the> gate & fence",
                       "\"requester_id\":" + std::to_string(other.id) +
                           ",\"city\":\"\",\"urgency\":\"\",\"contact_phone\":\"\","
                           "\"contact_notes\":\"\",\"desired_completion_date\":null"));
  ASSERT_EQ(response.status, 201) << response.body;
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  // Looks at the raw body, because parsing the JSON would turn the escapes back into plain
  // characters and hide whether they were sent.
  EXPECT_NE(response.body.find("Fix \\u003cthe\\u003e gate \\u0026 fence"), std::string::npos);
  const auto row = response.Json().as_object();
  EXPECT_EQ(row.at("requester_id").as_int64(), user.id);
  EXPECT_NEAR(row.at("latitude").to_number<double>(), p.lat, 1e-9);
  EXPECT_NEAR(row.at("longitude").to_number<double>(), p.lon, 1e-9);
  EXPECT_EQ(row.at("address").as_string(), "1 Harbour Road");
  for (const char* key : {"city", "urgency", "contact_phone", "contact_notes",
                          "desired_completion_date", "assigned_volunteer_id", "deleted_at"}) {
    // The at call throws on an absent key, so each of these has to be present with an explicit
    // null.
    EXPECT_TRUE(row.at(key).is_null()) << key;
  }
  // Compares the serialized text, which pins the nested object's two keys and their order as well
  // as the values.
  EXPECT_EQ(boost::json::serialize(row.at("status")),
            "{\"request_status\":\"pending_moderation\",\"valid\":true}");
  // A Boost.JSON object iterates in insertion order, so this list holds the keys as the service
  // wrote them. An added, missing or moved key fails the comparison.
  std::vector<std::string> keys;
  for (const auto& member : row) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "requester_id", "request_type_id", "title", "description", "latitude",
                      "longitude", "address", "city", "desired_completion_date", "urgency",
                      "contact_phone", "contact_notes", "status", "assigned_volunteer_id",
                      "created_at", "updated_at", "deleted_at"}));
  EXPECT_EQ(Sql("SELECT count(*) FROM requests WHERE requester_id = " + std::to_string(other.id)),
            "0");
}

// The given text is spliced into the body as it stands, so a string value carries its own quotes
// while null does not.
struct DateCase {
  std::string given;   // the JSON value sent
  std::string stored;  // the column in UTC, or <null>
};

TEST_F(RequestsCreateRead, StoresTheDesiredCompletionDate) {
  const TestUser user = NewUser();
  const std::vector<DateCase> cases = {
      {"\"2025-03-01\"", "2025-03-01 00:00:00"},
      {"\"2025-03-01T18:30:00Z\"", "2025-03-01 18:30:00"},
      {"\"2025-03-01T18:30:00.25+02:00\"", "2025-03-01 16:30:00.25"},
      {"\"\"", "<null>"},
      {"null", "<null>"},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.given);
    ApiResponse response =
        Post(user, "/api/v1/requests",
             RequestBody(OceanPoint(), "t", "\"desired_completion_date\":" + c.given));
    ASSERT_EQ(response.status, 201) << response.body;
    const std::int64_t id = response.Json().as_object().at("id").as_int64();
    // Converting to UTC makes the text independent of the session's time zone: 18:30:00.25+02:00
    // is read back as 16:30:00.25.
    EXPECT_EQ(Column(id, "desired_completion_date AT TIME ZONE 'UTC'"), c.stored);
  }
}

TEST_F(RequestsCreateRead, GetRequestAnswersByItsIdentifier) {
  const TestUser user = NewUser();
  const std::int64_t id = CreateRequestAt(user, OceanPoint(), "Read me");

  ApiResponse found = Get(user, "/api/v1/requests/" + std::to_string(id));
  ASSERT_EQ(found.status, 200) << found.body;
  const auto row = found.Json().as_object();
  EXPECT_EQ(row.at("id").as_int64(), id);
  EXPECT_EQ(row.at("title").as_string(), "Read me");
  EXPECT_EQ(row.at("requester_email").as_string(), user.email);
  EXPECT_EQ(row.at("requester_name").as_string(), "Ada Lovelace");
  EXPECT_EQ(row.at("request_type_name").as_string(), "shopping");
  EXPECT_TRUE(row.at("assigned_volunteer_name").is_null());

  // Any signed-in user may read it.
  EXPECT_EQ(Get(NewUser(), "/api/v1/requests/" + std::to_string(id)).status, 200);

  // Done only after the successful reads, so the same id that answered 200 above must now answer
  // 404.
  Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(id));
  struct Case {
    std::string id;
    int status;
    std::string message;
  };
  // Separates well-formed ids that match nothing (404) from text that is no 64-bit integer (400).
  // 9223372036854775807 is the largest such integer and is looked up; one more overflows and is
  // refused as invalid.
  const std::vector<Case> cases = {
      {std::to_string(id), 404, "request not found"},  // soft-deleted
      {"9223372036854775807", 404, "request not found"},
      {"-42", 404, "request not found"},
      {"abc", 400, "invalid request id"},
      {"1.5", 400, "invalid request id"},
      {"0x10", 400, "invalid request id"},
      {"9223372036854775808", 400, "invalid request id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ApiResponse response = Get(user, "/api/v1/requests/" + c.id);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, ErrorBody(c.message));
  }
}

// Were a word such as "my" taken as an id, it would be refused like "abc" with "invalid request
// id". The last two routes answer an error either way, so their message is compared.
TEST_F(RequestsCreateRead, LiteralSegmentsAreNeverTakenAsAnIdentifier) {
  const TestUser user = NewUser();
  EXPECT_EQ(Get(user, "/api/v1/requests/my").status, 200);
  EXPECT_EQ(Get(user, "/api/v1/requests/nearby").body, ErrorBody("lat and lon are required"));
  EXPECT_EQ(Get(user, "/api/v1/requests/bounds").body,
            ErrorBody("min_lon, min_lat, max_lon, max_lat are required"));
}

TEST_F(RequestsCreateRead, RequestRoutesNeedAToken) {
  ApiResponse response = Api().Call("GET", "/api/v1/requests/my");
  EXPECT_EQ(response.status, 401);
  EXPECT_FALSE(response.Error().empty());
  // The body is a valid creation, so the refusal can only come from the missing token.
  EXPECT_EQ(Api().Call("POST", "/api/v1/requests", RequestBody(OceanPoint())).status, 401);
}

// The rows are inserted by SQL because the test needs chosen statuses and creation times. Row n is
// n minutes old, so "mine 1" is the newest and "mine 22" the oldest. PostgreSQL arrays start at 1,
// hence n % 5 + 1: n = 5 picks the first status and n = 1 the second.
TEST_F(RequestsCreateRead, MyRequestsAreTheCallersNewestFirstInPages) {
  const TestUser user = NewUser();
  const TestUser other = NewUser();
  CreateRequestAt(other, OceanPoint());
  // 22 requests of every status, created a minute apart.
  Sql("INSERT INTO requests (requester_id, request_type_id, title, description, location, "
      "address, status, created_at) SELECT " +
      std::to_string(user.id) + ", " + std::to_string(SeededTypeID()) +
      ", 'mine ' || n, 'd', ST_SetSRID(ST_MakePoint(-120, -40), 4326)::geography, '', "
      "(ARRAY['pending_moderation','approved','rejected','in_progress','completed'])[n % 5 + 1]"
      "::request_status, now() - n * interval '1 minute' FROM generate_series(1, 22) AS n");
  const std::string newest =
      Sql("SELECT id FROM requests WHERE requester_id = " + std::to_string(user.id) +
          " ORDER BY created_at DESC LIMIT 1");

  ApiResponse all = Get(user, "/api/v1/requests/my?limit=100");
  ASSERT_EQ(all.status, 200) << all.body;
  const std::vector<std::int64_t> ids = Ids(all);
  // Must stop the test on a mismatch, since fixed positions up to 21 are read below.
  ASSERT_EQ(ids.size(), 22u);
  EXPECT_EQ(ids.front(), std::stoll(newest));
  const boost::json::value rows = all.Json();
  EXPECT_EQ(rows.as_array()[0].as_object().at("title").as_string(), "mine 1");
  EXPECT_EQ(rows.as_array()[21].as_object().at("title").as_string(), "mine 22");

  // Without a limit a page holds 20. A limit of 500 also gives 20, not all 22, so it falls back to
  // the default instead of being cut to the 100 accepted above.
  EXPECT_EQ(Ids(Get(user, "/api/v1/requests/my")).size(), 20u);
  EXPECT_EQ(Ids(Get(user, "/api/v1/requests/my?limit=500")).size(), 20u);
  // Offset 1 skips ids[0], so a page of two holds the second and third newest.
  EXPECT_EQ(Ids(Get(user, "/api/v1/requests/my?limit=2&offset=1")),
            (std::vector<std::int64_t>{ids[1], ids[2]}));
  EXPECT_EQ(Get(NewUser(), "/api/v1/requests/my").body, "[]\n");
}

TEST_F(RequestsCreateRead, RequestTypesArePublicActiveAndByName) {
  ApiResponse response = Api().Call("GET", "/api/v1/request-types");
  ASSERT_EQ(response.status, 200) << response.body;
  // The seeded catalogue, in the database's own order of names.
  const std::string seeded =
      "'shopping','transport','household','companionship','pets','repairs','paperwork','other'";
  // The database sorts the expected names itself, so the test does not depend on its collation.
  const std::string expected =
      Sql("SELECT string_agg(name, ',' ORDER BY name) FROM request_types WHERE name IN (" + seeded +
          ")");
  std::string got;
  bool sawInactive = false;
  const boost::json::value types = response.Json();
  for (const auto& item : types.as_array()) {
    const auto& type = item.as_object();
    const std::string name(type.at("name").as_string());
    EXPECT_TRUE(type.at("is_active").as_bool()) << name;
    sawInactive = sawInactive || name == "moving";
    // Names outside the seeded list are skipped, so extra types in the database do no harm. The
    // quotes force a whole-name match: "work" would not match inside 'paperwork'.
    if (seeded.find("'" + name + "'") != std::string::npos) {
      got += (got.empty() ? "" : ",") + name;
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(sawInactive);
}

}  // namespace
}  // namespace kestrova::testing
