// Volunteer responses, their acceptance and the completion with a rating.

#include <string>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"

namespace kestrova::testing {
namespace {

// Drives the volunteer side of a request over HTTP: responding, accepting one response and
// completing the request with a rating. The path builders feed Respond and InProgressRequest,
// which take a request to the state a test needs, and the tests then compare answers with the rows
// left in the database. The order matters: a request is created, approved, responded to, accepted
// and only then completed, and a step taken too early is refused. Tests create their own users and
// requests, so they share no ids.
class RequestsResponses : public RequestsE2E {
 protected:
  static std::string ResponsesPath(std::int64_t requestID) {
    return "/api/v1/requests/" + std::to_string(requestID) + "/responses";
  }
  static std::string AcceptPath(std::int64_t requestID, std::int64_t responseID) {
    return ResponsesPath(requestID) + "/" + std::to_string(responseID) + "/accept";
  }
  static std::string CompletePath(std::int64_t requestID) {
    return "/api/v1/requests/" + std::to_string(requestID) + "/complete";
  }
  // Throws on an unexpected status because a fatal test assertion can't be used in a function that
  // returns a value. The default body is an empty object rather than empty text, since this route
  // refuses an empty body.
  static std::int64_t Respond(const TestUser& volunteer, std::int64_t requestID,
                              std::string_view body = "{}") {
    ApiResponse response = Post(volunteer, ResponsesPath(requestID), body);
    if (response.status != 201) {
      throw std::runtime_error("respond answered " + std::to_string(response.status) + ": " +
                               response.body);
    }
    return response.Json().as_object().at("id").as_int64();
  }
  // An approved request of requester with volunteer's response accepted.
  static std::int64_t InProgressRequest(const TestUser& requester, const TestUser& volunteer) {
    const std::int64_t id = CreateRequestAt(requester, OceanPoint());
    // Approval has to precede the acceptance below: a request still pending moderation is answered
    // with "Request is not open for acceptance". The response itself could be posted earlier.
    SetStatus(id, "approved");
    const std::int64_t responseID = Respond(volunteer, id);
    // The requester accepts, not the volunteer, and the empty body is fine here although the
    // respond and complete routes refuse one.
    ApiResponse accepted = Post(requester, AcceptPath(id, responseID), "");
    if (accepted.status != 200) {
      throw std::runtime_error("accept answered " + accepted.body);
    }
    return id;
  }
};

TEST_F(RequestsResponses, AVolunteerRespondsOnceWithAnOptionalMessage) {
  const TestUser requester = NewUser();
  const TestUser volunteer = NewUser();
  const TestUser second = NewUser();
  const std::int64_t id = CreateRequestAt(requester, OceanPoint());

  // An empty body and a message of the wrong type are both refused while the body is decoded, and
  // the same volunteer goes on to respond below.
  EXPECT_EQ(Post(volunteer, ResponsesPath(id), "").body, ErrorBody("invalid request body"));
  EXPECT_EQ(Post(volunteer, ResponsesPath(id), "{\"message\":5}").body,
            ErrorBody("invalid request body"));
  EXPECT_EQ(Post(volunteer, "/api/v1/requests/x/responses", "{}").body,
            ErrorBody("invalid request id"));

  // This also shows that the refusals above stored nothing: a leftover row would make this the
  // volunteer's second response, which is refused.
  ApiResponse created = Post(volunteer, ResponsesPath(id), "{}");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto row = created.Json().as_object();
  EXPECT_EQ(row.at("request_id").as_int64(), id);
  EXPECT_EQ(row.at("volunteer_id").as_int64(), volunteer.id);
  EXPECT_TRUE(row.at("message").is_null());
  // The status is an object, not a plain string. It is compared as serialized text, so the order
  // of its two keys counts as well.
  EXPECT_EQ(boost::json::serialize(row.at("status")),
            "{\"response_status\":\"pending\",\"valid\":true}");
  // The JSON object keeps its members in the order they were parsed, so comparing the collected
  // keys pins the order of the fields and fails on an extra or a missing one.
  std::vector<std::string> keys;
  for (const auto& member : row) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "request_id", "volunteer_id", "status", "message",
                                            "responded_at", "accepted_at", "rejected_at",
                                            "created_at", "updated_at"}));

  // The second response of the same volunteer is refused by the store.
  ApiResponse again = Post(volunteer, ResponsesPath(id), "{\"message\":\"me again\"}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, ErrorBody("no rows in result set"));
  // The refused message must not have overwritten the first row. The coalesce turns null into a
  // visible marker, so that null and empty text can be told apart in the result.
  EXPECT_EQ(Sql("SELECT coalesce(message, '<null>') FROM volunteer_responses WHERE request_id = " +
                std::to_string(id) + " AND volunteer_id = " + std::to_string(volunteer.id)),
            "<null>");

  // The limit of one response holds per volunteer, so another user can still respond to the same
  // request.
  ApiResponse withMessage = Post(second, ResponsesPath(id), "{\"message\":\"I have a car\"}");
  ASSERT_EQ(withMessage.status, 201);
  EXPECT_EQ(withMessage.Json().as_object().at("message").as_string(), "I have a car");
}

TEST_F(RequestsResponses, ResponsesAreListedNewestFirstForAnySignedInUser) {
  const TestUser requester = NewUser();
  const std::int64_t id = CreateRequestAt(requester, OceanPoint());
  const std::int64_t first = Respond(NewUser(), id);
  const std::int64_t second = Respond(NewUser(), id, "{\"message\":\"\"}");
  // The two responses are created moments apart. Moving the first back by an hour makes the
  // expected order, second then first, independent of timing.
  Sql("UPDATE volunteer_responses SET created_at = now() - interval '1 hour' WHERE id = " +
      std::to_string(first));

  // The reader is a fresh user who is neither the requester nor one of the volunteers.
  ApiResponse listed = Get(NewUser(), ResponsesPath(id));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Ids(listed), (std::vector<std::int64_t>{second, first}));
  // The parsed value needs a name of its own because newest is a reference into it and would
  // dangle if the value were a temporary.
  const boost::json::value rows = listed.Json();
  const auto& newest = rows.as_array()[0].as_object();
  EXPECT_TRUE(newest.at("message").is_null());  // an empty message is stored as null
  EXPECT_EQ(newest.at("volunteer_name").as_string(), "Ada Lovelace");
  EXPECT_EQ(newest.at("completed_requests_count").as_int64(), 0);

  // The largest 64-bit signed integer is still a well-formed id, so it gives an empty list, while
  // 1.0 is refused as an id even though its value is whole.
  EXPECT_EQ(Get(requester, ResponsesPath(9223372036854775807)).body, "[]\n");
  EXPECT_EQ(Get(requester, "/api/v1/requests/1.0/responses").body, ErrorBody("invalid request id"));
}

TEST_F(RequestsResponses, AcceptanceGoesThroughTheRoutine) {
  const TestUser requester = NewUser();
  const TestUser volunteer = NewUser();
  const TestUser other = NewUser();
  const std::int64_t id = CreateRequestAt(requester, OceanPoint());
  const std::int64_t responseID = Respond(volunteer, id);
  // A second pending response, kept to see what accepting the first one does to it.
  const std::int64_t rival = Respond(other, id);

  // One refused acceptance. The caller is a pointer to a user declared above, which outlives the
  // table.
  struct Refusal {
    std::string name;
    const TestUser* caller;
    std::string path;
    int status;
    std::string body;
  };
  // The rows also fix the order of the checks. The request is unapproved throughout, yet an
  // unknown response and a wrong caller are reported first; only the last row, right in everything
  // else, gets the answer about the request's state.
  const std::vector<Refusal> refusals = {
      {"malformed response id", &requester, ResponsesPath(id) + "/abc/accept", 400,
       ErrorBody("invalid response id")},
      {"unknown response", &requester, AcceptPath(id, 9223372036854775807), 400,
       ErrorBody("Response not found")},
      {"not the requester", &other, AcceptPath(id, responseID), 400,
       ErrorBody("Only the requester can accept a response")},
      {"still pending moderation", &requester, AcceptPath(id, responseID), 400,
       ErrorBody("Request is not open for acceptance")},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ApiResponse response = Post(*r.caller, r.path, "");
    EXPECT_EQ(response.status, r.status);
    EXPECT_EQ(response.body, r.body);
  }
  EXPECT_EQ(Column(id, "status"), "pending_moderation");

  SetStatus(id, "approved");
  // The {id} segment is not read: the response names its request.
  ApiResponse accepted = Post(requester, AcceptPath(1, responseID), "");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.Header("Content-Type"), "application/json");
  // The whole body is compared, including the key order and the closing newline. The request_id is
  // the real one although the path named request 1.
  EXPECT_EQ(accepted.body,
            "{\"message\":\"Volunteer response accepted\",\"request_id\":" + std::to_string(id) +
                ",\"success\":true,\"volunteer_id\":" + std::to_string(volunteer.id) + "}\n");
  EXPECT_EQ(Column(id, "status"), "in_progress");
  EXPECT_EQ(Column(id, "assigned_volunteer_id"), std::to_string(volunteer.id));
  // Accepting one response rejects the other pending one in the same step.
  EXPECT_EQ(Sql("SELECT status FROM volunteer_responses WHERE id = " + std::to_string(rival)),
            "rejected");

  // The request is in progress by now too, but the answer speaks of the response, which was
  // rejected above.
  EXPECT_EQ(Post(requester, AcceptPath(id, rival), "").body, ErrorBody("Response is not pending"));
}

// A body for the complete route and the error it must give. The status isn't listed because it is
// 400 for each case.
struct RatingCase {
  std::string body;
  std::string message;
};

TEST_F(RequestsResponses, CompletionChecksTheRatingBeforeTheStore) {
  const TestUser requester = NewUser();
  const TestUser volunteer = NewUser();
  const std::int64_t id = InProgressRequest(requester, volunteer);
  // The first five bodies fail while being decoded, the last four in the range check. 4294967297
  // is 2^32 + 1 and would become the valid rating 1 if cut to 32 bits, so it must be refused, not
  // truncated. An absent rating is treated like one out of range.
  const std::vector<RatingCase> cases = {
      {"", "invalid request body"},
      {"{\"rating\":4.5}", "invalid request body"},
      {"{\"rating\":\"3\"}", "invalid request body"},
      {"{\"rating\":4294967297}", "invalid request body"},
      {"{\"rating\":5,\"comment\":7}", "invalid request body"},
      {"{}", "rating must be between 1 and 5"},
      {"{\"rating\":0}", "rating must be between 1 and 5"},
      {"{\"rating\":6}", "rating must be between 1 and 5"},
      {"{\"rating\":-1}", "rating must be between 1 and 5"},
  };
  for (const RatingCase& c : cases) {
    SCOPED_TRACE(c.body);
    ApiResponse response = Post(requester, CompletePath(id), c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, ErrorBody(c.message));
  }
  EXPECT_EQ(Post(requester, "/api/v1/requests/abc/complete", "{\"rating\":5}").body,
            ErrorBody("invalid request id"));
  // None of the refused calls may have completed the request or left a rating behind.
  EXPECT_EQ(Column(id, "status"), "in_progress");
  EXPECT_EQ(Sql("SELECT count(*) FROM ratings WHERE request_id = " + std::to_string(id)), "0");
}

TEST_F(RequestsResponses, CompletionGoesThroughTheRoutine) {
  const TestUser requester = NewUser();
  const TestUser volunteer = NewUser();
  const std::int64_t id = InProgressRequest(requester, volunteer);

  // Ratings 1 and 5 reach the routine, which answers for itself.
  const std::int64_t pending = CreateRequestAt(requester, OceanPoint());
  // Both ends of the range are sent for a request that isn't in progress. Getting the routine's
  // message instead of the range message proves that 1 and 5 pass the check.
  for (const char* body : {"{\"rating\":1}", "{\"rating\":5}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Post(requester, CompletePath(pending), body).body,
              ErrorBody("Request is not in progress"));
  }
  // Even the assigned volunteer can't complete the request, and this attempt must leave it in
  // progress for the requester's call below.
  EXPECT_EQ(Post(volunteer, CompletePath(id), "{\"rating\":5}").body,
            ErrorBody("Only the requester can complete the request"));

  ApiResponse completed = Post(requester, CompletePath(id), "{\"rating\":4,\"comment\":\"\"}");
  ASSERT_EQ(completed.status, 200) << completed.body;
  // The id can't be known beforehand, so it is read from the database and put into the expected
  // body as text.
  const std::string ratingID =
      Sql("SELECT id FROM ratings WHERE request_id = " + std::to_string(id));
  EXPECT_EQ(completed.body, "{\"message\":\"Request completed successfully\",\"rating_id\":" +
                                ratingID + ",\"success\":true}\n");
  // An empty comment is kept as an empty text, not as null.
  EXPECT_EQ(Sql("SELECT coalesce(comment, '<null>') FROM ratings WHERE id = " + ratingID), "");
  EXPECT_EQ(Column(id, "status"), "completed");

  // Completion works once: the first call has moved the request out of the state it requires.
  EXPECT_EQ(Post(requester, CompletePath(id), "{\"rating\":4}").body,
            ErrorBody("Request is not in progress"));

  // Without a comment, or with null, the rating has none.
  for (const char* body : {"{\"rating\":3}", "{\"rating\":3,\"comment\":null}"}) {
    SCOPED_TRACE(body);
    // Each pass needs a new request because the previous one is already completed. The volunteer
    // can be reused.
    const std::int64_t next = InProgressRequest(requester, volunteer);
    ASSERT_EQ(Post(requester, CompletePath(next), body).status, 200);
    EXPECT_EQ(Sql("SELECT coalesce(comment, '<null>') FROM ratings WHERE request_id = " +
                  std::to_string(next)),
              "<null>");
  }
}

}  // namespace
}  // namespace kestrova::testing
