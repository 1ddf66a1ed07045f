// The whole life of one help request, through the API alone except for the
// moderator's role, which is given in the database.

#include <string>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"

namespace kestrova::testing {
namespace {

// Drives one help request through its states in order: created, approved, answered by two
// volunteers, accepted by its requester, completed and rated. The steps cannot be reordered,
// because later paths are built from ids taken out of earlier answers, and the ASSERT checks stop
// the test where a later step would have nothing to build on. Between the steps the map queries
// are repeated, to show that the request stays visible until it is completed.
class RequestLifecycle : public RequestsE2E {};

TEST_F(RequestLifecycle, FromCreationToARatedVolunteer) {
  const TestUser requester = NewUser();
  const GeoPoint p = OceanPoint();
  ApiResponse created =
      Post(requester, "/api/v1/requests",
           RequestBody(p, "Carry a sofa", "\"urgency\":\"high\",\"city\":\"Nowhere\""));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::int64_t id = created.Json().as_object().at("id").as_int64();

  const TestUser volunteer = NewUser();
  const TestUser other = NewUser();
  const std::string nearby =
      "/api/v1/requests/nearby?lat=" + NumberText(p.lat) + "&lon=" + NumberText(p.lon);
  // The box reaches 0.01 degrees from the point on every side, so a latitude of 10 gives 9.99 to
  // 10.01.
  const std::string bounds = "/api/v1/requests/bounds?min_lon=" + NumberText(p.lon - 0.01) +
                             "&min_lat=" + NumberText(p.lat - 0.01) +
                             "&max_lon=" + NumberText(p.lon + 0.01) +
                             "&max_lat=" + NumberText(p.lat + 0.01);
  // The whole list is compared, so a foreign request near the point would fail this too. Nothing
  // has been approved yet: a pending request is already on the map.
  EXPECT_EQ(Ids(Get(volunteer, nearby)), (std::vector<std::int64_t>{id}));
  EXPECT_EQ(Ids(Get(volunteer, bounds)), (std::vector<std::int64_t>{id}));

  const TestUser moderator = NewModerator();
  ApiResponse approved =
      Post(moderator, "/api/v1/moderation/requests/" + std::to_string(id) + "/approve", "{}");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(Ids(Get(volunteer, nearby)), (std::vector<std::int64_t>{id}));

  const std::string responses = "/api/v1/requests/" + std::to_string(id) + "/responses";
  ApiResponse chosen = Post(volunteer, responses, "{\"message\":\"I can come tonight\"}");
  ASSERT_EQ(chosen.status, 201) << chosen.body;
  // With a second response, the volunteer id checked after acceptance shows that the chosen
  // response counted.
  ASSERT_EQ(Post(other, responses, "{}").status, 201);
  const std::int64_t responseID = chosen.Json().as_object().at("id").as_int64();
  EXPECT_EQ(Ids(Get(requester, responses)).size(), 2u);

  ApiResponse accepted =
      Post(requester, responses + "/" + std::to_string(responseID) + "/accept", "");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.Json().as_object().at("volunteer_id").as_int64(), volunteer.id);
  // In progress, it stays on the map.
  EXPECT_EQ(Ids(Get(other, nearby)), (std::vector<std::int64_t>{id}));

  ApiResponse completed = Post(requester, "/api/v1/requests/" + std::to_string(id) + "/complete",
                               "{\"rating\":5,\"comment\":\"Great help\"}");
  ASSERT_EQ(completed.status, 200) << completed.body;
  EXPECT_TRUE(completed.Json().as_object().at("success").as_bool());

  ApiResponse request = Get(requester, "/api/v1/requests/" + std::to_string(id));
  ASSERT_EQ(request.status, 200);
  const auto row = request.Json().as_object();
  // The status is an object with a validity flag, not a plain string.
  EXPECT_EQ(boost::json::serialize(row.at("status")),
            "{\"request_status\":\"completed\",\"valid\":true}");
  EXPECT_EQ(row.at("assigned_volunteer_id").as_int64(), volunteer.id);
  EXPECT_EQ(Get(volunteer, nearby).body, "[]\n");

  ApiResponse profile = Get(requester, "/api/v1/users/" + std::to_string(volunteer.id));
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.Json().as_object().at("completed_requests_count").as_int64(), 1);
  // Searched in the raw text, since parsing would turn 5.00 into a number and lose its two
  // decimals.
  EXPECT_NE(profile.body.find("\"volunteer_rating\":5.00"), std::string::npos) << profile.body;
}

}  // namespace
}  // namespace kestrova::testing
