// Deleting one's account over HTTP, against the real binary and database:
// what the deletion erases, what it keeps, and what the account can do after.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"
#include "tests/support/event_stream_client.hpp"

namespace kestrova::testing {
namespace {

class AccountErasure : public RequestsE2E {
 protected:
  // A user whose every personal text carries tag, so none can hide in a row.
  static TestUser PersonTagged(const std::string& tag) {
    TestUser user;
    user.email = "erase-" + tag + "@example.test";
    user.password = "correct-horse";
    const std::string body = "{\"email\":" + JsonString(user.email) +
                             ",\"password\":\"correct-horse\"" + ",\"first_name\":\"Firstname" +
                             tag + "\",\"last_name\":\"Lastname" + tag + "\",\"phone\":\"+49-" +
                             tag + "\",\"address\":\"Home street " + tag + "\",\"city\":\"Town" +
                             tag + "\",\"latitude\":-41.25,\"longitude\":-120.5}";
    const ApiResponse response = Api().Call("POST", "/api/v1/auth/register", body);
    if (response.status != 201) {
      throw std::runtime_error("register answered " + response.body);
    }
    const auto json = response.Json().as_object();
    user.id = json.at("user").as_object().at("id").as_int64();
    user.accessToken = std::string(json.at("access_token").as_string());
    user.refreshToken = std::string(json.at("refresh_token").as_string());
    Sql("UPDATE users SET avatar_url = 'https://img.example/" + tag +
        ".png' WHERE id = " + std::to_string(user.id));
    return user;
  }

  static std::int64_t CreateTagged(const TestUser& user, const std::string& tag, int n) {
    const std::string extra = "\"contact_phone\":\"+1-555-" + tag + "\",\"contact_notes\":\"Notes" +
                              tag + "\",\"city\":\"Town" + tag + "\"";
    ApiResponse response =
        Post(user, "/api/v1/requests",
             RequestBody(OceanPoint(), "Title" + tag + "-" + std::to_string(n), extra));
    if (response.status != 201) {
      throw std::runtime_error("create answered " + response.body);
    }
    return response.Json().as_object().at("id").as_int64();
  }

  static void Approve(const TestUser& moderator, std::int64_t request) {
    ASSERT_EQ(
        Post(moderator, "/api/v1/moderation/requests/" + std::to_string(request) + "/approve", "{}")
            .status,
        200);
  }
  static std::int64_t Respond(const TestUser& volunteer, std::int64_t request,
                              const std::string& message) {
    const ApiResponse response =
        Post(volunteer, "/api/v1/requests/" + std::to_string(request) + "/responses",
             "{\"message\":" + JsonString(message) + "}");
    if (response.status != 201) {
      throw std::runtime_error("respond answered " + response.body);
    }
    return response.Json().as_object().at("id").as_int64();
  }
  static void Accept(const TestUser& requester, std::int64_t request, std::int64_t response) {
    ASSERT_EQ(Post(requester,
                   "/api/v1/requests/" + std::to_string(request) + "/responses/" +
                       std::to_string(response) + "/accept",
                   "")
                  .status,
              200);
  }
  static ApiResponse Delete(const TestUser& user, std::string_view body) {
    return Post(user, "/api/v1/users/me/delete", body);
  }
  static std::string Volunteer(const TestUser& user) {
    return Sql(
        "SELECT coalesce(volunteer_rating::text, '<null>') || '|' || "
        "completed_requests_count FROM users WHERE id = " +
        std::to_string(user.id));
  }
};

TEST_F(AccountErasure, DeletionErasesThePersonAndKeepsTheRecord) {
  const std::string tag = UniqueSuffix();
  const TestUser ada = PersonTagged(tag);
  const std::string adaID = std::to_string(ada.id);
  const TestUser bob = NewUser();
  const TestUser carol = NewUser();
  const TestUser moderator = NewModerator();
  // Ada moderates too: her decisions stay the service's record.
  Sql("INSERT INTO user_roles (user_id, role_id) SELECT " + adaID +
      ", id FROM roles WHERE name = 'moderator'");

  const std::int64_t pending = CreateTagged(ada, tag, 1);
  const std::int64_t approved = CreateTagged(ada, tag, 2);
  const std::int64_t helped = CreateTagged(ada, tag, 3);
  const std::int64_t completed = CreateTagged(ada, tag, 4);
  for (std::int64_t id : {approved, helped, completed}) {
    Approve(moderator, id);
  }
  Accept(ada, helped, Respond(bob, helped, "Bob helps"));
  Accept(ada, completed, Respond(bob, completed, "Bob helps again"));
  ASSERT_EQ(Post(ada, "/api/v1/requests/" + std::to_string(completed) + "/complete",
                 "{\"rating\":4,\"comment\":\"Comment" + tag + "\"}")
                .status,
            200);
  const std::int64_t carolsRequest = CreateRequestAt(carol, OceanPoint());
  Approve(ada, carolsRequest);
  const std::int64_t adasOffer = Respond(ada, carolsRequest, "Message" + tag);
  const std::string bobBefore = Volunteer(bob);
  ASSERT_EQ(bobBefore, "4.00|1");

  EventStreamClient adaStream(Api().Port(), ada.accessToken);
  EventStreamClient bobStream(Api().Port(), bob.accessToken);
  ASSERT_EQ(adaStream.Status(), 200);
  ASSERT_EQ(bobStream.Status(), 200);

  const ApiResponse wrong = Delete(ada, "{\"password\":\"not-her-password\"}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, ErrorBody("invalid password"));
  EXPECT_EQ(Sql("SELECT deleted_at IS NULL FROM users WHERE id = " + adaID), "t");

  const ApiResponse deleted = Delete(ada, "{\"password\":\"correct-horse\"}");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Header("Content-Type"), "application/json");
  EXPECT_EQ(deleted.body, "{\"message\":\"account deleted\"}\n");

  // Her own stream ends at once; the volunteer helping her hears of the cancellation.
  EXPECT_TRUE(adaStream.EndsWithin(std::chrono::seconds(2)));
  bool heard = false;
  for (int i = 0; i < 20 && !heard; ++i) {
    const auto event = bobStream.Next(std::chrono::seconds(3));
    if (!event) {
      break;
    }
    heard = event->event == "request.status" &&
            event->data.find("\"request_id\":" + std::to_string(helped)) != std::string::npos &&
            event->data.find("cancelled") != std::string::npos;
  }
  EXPECT_TRUE(heard) << bobStream.Body();

  // No personal text of hers is left in her rows, her requests' or her responses'.
  const std::string rows = Sql(
      "SELECT concat_ws(E'\\n', (SELECT row_to_json(u)::text FROM users u WHERE id = " + adaID +
      "), (SELECT string_agg(row_to_json(r)::text, E'\\n') FROM requests r WHERE requester_id = " +
      adaID +
      "), (SELECT string_agg(row_to_json(v)::text, E'\\n') FROM volunteer_responses v "
      "WHERE volunteer_id = " +
      adaID + " OR request_id IN (SELECT id FROM requests WHERE requester_id = " + adaID +
      ")), (SELECT string_agg(row_to_json(t)::text, E'\\n') FROM ratings t WHERE rater_id = " +
      adaID + "))");
  ASSERT_NE(rows.find("deleted-" + adaID + "@invalid"), std::string::npos) << rows;
  EXPECT_EQ(rows.find(tag), std::string::npos) << rows;
  EXPECT_EQ(rows.find("erase-"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("1 Harbour Road"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("Two bags"), std::string::npos) << rows;
  EXPECT_EQ(Sql("SELECT concat_ws('|', first_name, last_name, location IS NULL, "
                "password_hash LIKE '$2%', is_blocked, deleted_at IS NOT NULL) FROM users "
                "WHERE id = " +
                adaID),
            "||t|f|f|t");
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM refresh_tokens WHERE user_id = " + adaID +
                ") || '|' || (SELECT count(*) FROM user_roles WHERE user_id = " + adaID +
                ") || '|' || (SELECT count(*) FROM events WHERE kind <> 'account.changed' AND " +
                adaID + " = ANY (recipients))"),
            "0|0|0");

  // Open requests are cancelled, finished ones keep their end; all are gone from view.
  for (auto [id, status] : {std::pair{pending, "cancelled"}, std::pair{approved, "cancelled"},
                            std::pair{helped, "cancelled"}, std::pair{completed, "completed"}}) {
    EXPECT_EQ(Column(id, "status"), status) << id;
    EXPECT_EQ(Column(id, "deleted_at IS NOT NULL"), "true") << id;
    EXPECT_EQ(Column(id, "ST_AsText(location::geometry)"), "POINT(0 0)") << id;
    EXPECT_EQ(Get(bob, "/api/v1/requests/" + std::to_string(id)).status, 404) << id;
  }
  // Her offer to Carol is withdrawn, without its words.
  const ApiResponse offers =
      Get(carol, "/api/v1/requests/" + std::to_string(carolsRequest) + "/responses");
  ASSERT_EQ(offers.status, 200);
  const auto offer = offers.Json().as_array().at(0).as_object();
  EXPECT_EQ(offer.at("id").as_int64(), adasOffer);
  EXPECT_EQ(offer.at("status").as_object().at("response_status").as_string(), "withdrawn");
  EXPECT_TRUE(offer.at("message").is_null());
  // Bob's average does not move; the rating stays a number.
  EXPECT_EQ(Volunteer(bob), bobBefore);
  EXPECT_EQ(Sql("SELECT rating || '|' || (comment IS NULL) FROM ratings WHERE request_id = " +
                std::to_string(completed)),
            "4|true");
  // What she moderated keeps her as its moderator, with the emptied name.
  EXPECT_EQ(Column(carolsRequest, "moderated_by"), adaID);
  // The moderation views no longer show her requests.
  const auto history = Ids(Get(moderator, "/api/v1/moderation/requests/my?limit=100"));
  const auto queue = Ids(Get(moderator, "/api/v1/moderation/requests/pending?limit=100"));
  for (std::int64_t id : {pending, approved, helped, completed}) {
    EXPECT_EQ(std::count(history.begin(), history.end(), id), 0) << id;
    EXPECT_EQ(std::count(queue.begin(), queue.end(), id), 0) << id;
  }

  // The account is gone for every route that reads it.
  EXPECT_EQ(Api().Call("POST", "/api/v1/auth/login", Credentials(ada.email, ada.password)).body,
            ErrorBody("invalid email or password"));
  EXPECT_EQ(Api()
                .Call("POST", "/api/v1/auth/refresh",
                      "{\"refresh_token\":" + JsonString(ada.refreshToken) + "}")
                .status,
            401);
  EXPECT_EQ(Get(ada, "/api/v1/users/me").status, 404);
  // Nor can its token write personal data back into the erased row.
  EXPECT_EQ(Api()
                .CallAs(ada.accessToken, "PATCH", "/api/v1/users/me",
                        "{\"phone\":\"+49-" + tag + "\",\"city\":\"Town" + tag + "\"}")
                .status,
            200);
  EXPECT_EQ(Post(ada, "/api/v1/users/me/location", "{\"latitude\":52.5,\"longitude\":13.4}").status,
            200);
  EXPECT_EQ(Sql("SELECT concat_ws('|', phone IS NULL, city IS NULL, location IS NULL) FROM users "
                "WHERE id = " +
                adaID),
            "t|t|t");
  EXPECT_EQ(Get(bob, "/api/v1/users/" + adaID).status, 404);
  // The store inserts no row for a deleted account, as for a repeated response.
  EXPECT_EQ(Post(ada, "/api/v1/requests", RequestBody(OceanPoint())).body,
            ErrorBody("no rows in result set"));
  const std::int64_t carolsNext = CreateRequestAt(carol, OceanPoint());
  Approve(moderator, carolsNext);
  EXPECT_EQ(Post(ada, "/api/v1/requests/" + std::to_string(carolsNext) + "/responses", "{}").body,
            ErrorBody("no rows in result set"));
  EXPECT_EQ(Delete(ada, "{\"password\":\"correct-horse\"}").status, 404);
  EXPECT_EQ(Get(ada, "/api/v1/users/me/export").body, ErrorBody("user not found"));
  EXPECT_EQ(Sql("SELECT count(*) FROM requests WHERE requester_id = " + adaID), "4");
  EXPECT_EQ(Sql("SELECT count(*) FROM volunteer_responses WHERE volunteer_id = " + adaID), "1");

  // The log names the account by id only.
  ASSERT_TRUE(
      Api().Process().WaitForLine("account deleted user_id=" + adaID, std::chrono::seconds(2)));
  int deletionLines = 0;
  for (const std::string& logged : Api().Process().Lines()) {
    EXPECT_EQ(logged.find(tag), std::string::npos) << logged;
    deletionLines += logged.ends_with(" account deleted user_id=" + adaID) ? 1 : 0;
  }
  EXPECT_EQ(deletionLines, 1);

  // The address is free for a new account.
  const ApiResponse again = Api().Call(
      "POST", "/api/v1/auth/register",
      "{\"email\":" + JsonString(ada.email) +
          ",\"password\":\"another-horse\",\"first_name\":\"New\",\"last_name\":\"Ada\"}");
  EXPECT_EQ(again.status, 201) << again.body;
}

TEST_F(AccountErasure, RefusedDeletionChangesNothing) {
  const TestUser user = NewUser();
  struct Case {
    const char* name;
    std::string token;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"wrong password", user.accessToken, "{\"password\":\"wrong-horse\"}", 401,
       ErrorBody("invalid password")},
      {"no password", user.accessToken, "{}", 401, ErrorBody("invalid password")},
      {"empty password", user.accessToken, "{\"password\":\"\"}", 401,
       ErrorBody("invalid password")},
      {"not JSON", user.accessToken, "password=correct-horse", 400,
       ErrorBody("invalid request body")},
      {"no token", "", "{\"password\":\"correct-horse\"}", 401, ""},
  };
  for (const auto& c : cases) {
    const ApiResponse response = Api().CallAs(c.token, "POST", "/api/v1/users/me/delete", c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(response.body, c.answer) << c.name;
    }
  }
  EXPECT_EQ(Get(user, "/api/v1/users/me").status, 200);
  EXPECT_EQ(Api().Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password)).status,
            200);
  // The verb stays as it was: DELETE /users/me is no deletion.
  const ApiResponse verb = Api().CallAs(user.accessToken, "DELETE", "/api/v1/users/me");
  EXPECT_EQ(verb.status, 405);
  std::vector<std::string> allowed;
  for (const auto& [name, value] : verb.headers) {
    if (name == "Allow") {
      allowed.push_back(value);
    }
  }
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed, (std::vector<std::string>{"GET", "GET", "PATCH"}));
}

TEST_F(AccountErasure, ExportHoldsTheAccountsOwnDataAndNoOneElses) {
  const std::string tag = UniqueSuffix();
  const TestUser ada = NewUser();
  const TestUser bob = PersonTagged(tag);
  const TestUser moderator = NewModerator();
  const std::int64_t request = CreateRequestAt(ada, OceanPoint(), "Shopping " + tag);
  Approve(moderator, request);
  const std::int64_t offer = Respond(bob, request, "Bob's private words " + tag);
  Accept(ada, request, offer);
  // A second request, its texts and its volunteer unlike the first's.
  const GeoPoint place = OceanPoint();
  const ApiResponse second =
      Post(ada, "/api/v1/requests",
           "{\"request_type_id\":" + std::to_string(SeededTypeID()) +
               ",\"title\":\"Light bulbs\",\"description\":\"Two in the hall\",\"latitude\":" +
               NumberText(place.lat) + ",\"longitude\":" + NumberText(place.lon) +
               ",\"address\":\"2 Quay Street\"}");
  ASSERT_EQ(second.status, 201);
  const std::int64_t secondID = second.Json().as_object().at("id").as_int64();
  Approve(moderator, secondID);
  Respond(NewUser(), secondID, "Happy to");

  const ApiResponse exported = Get(ada, "/api/v1/users/me/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.Header("Content-Type"), "application/json");
  EXPECT_EQ(exported.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(exported.Header("Content-Disposition"),
            "attachment; filename=\"kestrova-export-" + std::to_string(ada.id) + ".json\"");
  ASSERT_TRUE(exported.body.ends_with("}\n"));
  const auto doc = exported.Json().as_object();
  const auto& user = doc.at("user").as_object();
  EXPECT_EQ(user.at("id").as_int64(), ada.id);
  EXPECT_EQ(user.at("email").as_string(), ada.email);
  EXPECT_FALSE(user.contains("password_hash"));
  const auto& requests = doc.at("requests").as_array();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].as_object().at("responses").as_array().size(), 1u);
  EXPECT_EQ(requests[0].as_object().at("title").as_string(), "Shopping " + tag);
  EXPECT_EQ(requests[0].as_object().at("assigned_volunteer_id").as_int64(), bob.id);
  const auto& responses = requests[0].as_object().at("responses").as_array();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(boost::json::serialize(responses[0]),
            "{\"request_id\":" + std::to_string(request) + ",\"id\":" + std::to_string(offer) +
                ",\"status\":{\"response_status\":\"accepted\",\"valid\":true},"
                "\"volunteer_id\":" +
                std::to_string(bob.id) + ",\"volunteer_first_name\":\"Firstname" + tag +
                "\",\"volunteer_last_name\":\"Lastname" + tag + "\"}");
  // Bob's name is public; his address, phone, e-mail and words are not Ada's data.
  for (const std::string_view his : {"Home street", "+49-", "erase-", "private words"}) {
    EXPECT_EQ(exported.body.find(his), std::string::npos) << his;
  }
  EXPECT_EQ(exported.body.find(ada.refreshToken), std::string::npos);
  EXPECT_EQ(doc.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(doc.at("roles").as_array().at(0).as_object().at("name").as_string(), "requester");

  // One per minute: the next asks to wait.
  const ApiResponse again = Get(ada, "/api/v1/users/me/export");
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body, ErrorBody("too many exports, try again later"));
  const int wait = std::stoi(again.Header("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  // Bob's is his own.
  EXPECT_EQ(Get(bob, "/api/v1/users/me/export").status, 200);
}

// A deletion racing the account's own refresh, acceptance and new response:
// whichever commits first, the account ends with no live refresh token, no
// open request and no waiting response, and every call gets its answer.
TEST_F(AccountErasure, DeletionRacingTheAccountsOwnWritesEndsConsistent) {
  const TestUser volunteer = NewUser();
  const TestUser other = NewUser();
  const TestUser moderator = NewModerator();
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const TestUser user = NewUser();
    const std::string id = std::to_string(user.id);
    const std::int64_t mine = CreateRequestAt(user, OceanPoint());
    Approve(moderator, mine);
    const std::int64_t offer = Respond(volunteer, mine, "I can help");
    const std::int64_t theirs = CreateRequestAt(other, OceanPoint());
    Approve(moderator, theirs);

    // The password check gives the deletion a head start of one bcrypt;
    // the others start after a delay that differs from round to round.
    const auto delay = std::chrono::milliseconds((round % 8) * 15);
    std::latch start(4);
    std::vector<int> statuses(4, 0);
    auto call = [&](int slot, std::chrono::milliseconds wait, std::string target, std::string token,
                    std::string body) {
      return std::thread([&, slot, wait, target = std::move(target), token = std::move(token),
                          body = std::move(body)] {
        start.arrive_and_wait();
        std::this_thread::sleep_for(wait);
        statuses[slot] = Api().CallAs(token, "POST", target, body).status;
      });
    };
    std::vector<std::thread> threads;
    threads.push_back(call(0, std::chrono::milliseconds(0), "/api/v1/users/me/delete",
                           user.accessToken, "{\"password\":\"correct-horse\"}"));
    threads.push_back(call(1, delay, "/api/v1/auth/refresh", "",
                           "{\"refresh_token\":" + JsonString(user.refreshToken) + "}"));
    threads.push_back(call(2, delay,
                           "/api/v1/requests/" + std::to_string(mine) + "/responses/" +
                               std::to_string(offer) + "/accept",
                           user.accessToken, ""));
    threads.push_back(call(3, delay, "/api/v1/requests/" + std::to_string(theirs) + "/responses",
                           user.accessToken, "{\"message\":\"me too\"}"));
    for (auto& thread : threads) {
      thread.join();
    }

    EXPECT_EQ(statuses[0], 200);
    for (int status : statuses) {
      EXPECT_NE(status, 0) << "a call got no answer";
      EXPECT_LT(status, 500) << "a call failed in the store (a deadlock?)";
    }
    EXPECT_EQ(Sql("SELECT concat_ws('|', "
                  "(SELECT count(*) FROM refresh_tokens WHERE user_id = " +
                  id +
                  "), "
                  "(SELECT count(*) FROM requests WHERE requester_id = " +
                  id +
                  " AND (deleted_at IS NULL OR status IN ('pending_moderation', 'approved', "
                  "'in_progress'))), "
                  "(SELECT count(*) FROM volunteer_responses WHERE volunteer_id = " +
                  id +
                  " AND status = 'pending'), "
                  "(SELECT count(*) FROM users WHERE id = " +
                  id + " AND deleted_at IS NULL))"),
              "0|0|0|0");
    // The volunteer's offer ended one way or the other, never half.
    const std::string offerState =
        Sql("SELECT vr.status || '|' || coalesce(r.assigned_volunteer_id::text, '-') FROM "
            "volunteer_responses vr JOIN requests r ON r.id = vr.request_id WHERE vr.id = " +
            std::to_string(offer));
    EXPECT_TRUE(offerState == "accepted|" + std::to_string(volunteer.id) ||
                offerState == "pending|-")
        << offerState;
  }
}

}  // namespace
}  // namespace kestrova::testing
