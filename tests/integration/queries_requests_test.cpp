// Help requests, the type catalogue, moderation and volunteer responses
// against the real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// Exercises the request, type, moderation and response queries by creating rows through the
// fixture, adjusting them with raw SQL, and checking both the returned records and the stored
// columns. Text and Int8 build non-NULL parameters, while an empty `{}` stands for NULL. Many
// tests back-date timestamps, because rows created moments apart would give no dependable order to
// check. Tables are shared with other tests, so assertions are limited to a test's own users and
// ids, or to properties that must hold for each returned row.
database::NullText Text(std::string value) {
  database::NullText out;
  out.String = std::move(value);
  out.Valid = true;
  return out;
}
// Valid has to be set along with the value, since a default-constructed NullInt8 is what the tests
// pass for NULL.
database::NullInt8 Int8(std::int64_t value) {
  database::NullInt8 out;
  out.Int64 = value;
  out.Valid = true;
  return out;
}

// A nullable status serialises as an object with the label and a valid flag, so comparing the
// whole JSON text checks both at once.
constexpr const char* kPending = R"({"request_status":"pending_moderation","valid":true})";
constexpr const char* kApproved = R"({"request_status":"approved","valid":true})";
constexpr const char* kRejected = R"({"request_status":"rejected","valid":true})";

class RequestQueries : public DbTest {
 protected:
  // Reads a value straight from the table, independently of the queries under test. The expression
  // is inserted as SQL, and its parentheses make the ::text cast apply to all of it. A NULL result
  // becomes the word 'null', which keeps it apart from an empty string.
  std::string Column(std::int64_t requestID, const std::string& expression) {
    return Sql("SELECT coalesce((" + expression +
               ")::text, 'null') FROM requests WHERE id = " + std::to_string(requestID));
  }
};

TEST_F(RequestQueries, CreateRequestGetsPendingStatusFromTheDatabase) {
  auto user = CreateUser();
  const std::int64_t type = CreateRequestType();
  database::CreateRequestParams params;
  params.RequesterID = user.ID;
  params.RequestTypeID = type;
  params.Title = "Groceries";
  params.Description = "Milk & <bread>";
  // The x coordinate comes first. The two values differ, so a swap would show up in the Latitude
  // and Longitude checks below.
  params.StMakepoint = 13.25;   // longitude
  params.StMakepoint_2 = 52.5;  // latitude
  params.Address = "Main St 1";
  params.Urgency = Text("high");
  // An empty but valid string, which must come back as "" and not turn into NULL.
  params.ContactNotes = Text("");
  // 2030-05-06T07:08:09.123456Z, a whole number of microseconds as the column keeps.
  const auto due =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1904281689123456));
  params.DesiredCompletionDate = database::Timestamp(due);

  auto row = Run(queries().CreateRequest(ctx(), params));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(ToJSON(row->Status), kPending);
  EXPECT_EQ(row->RequesterID, user.ID);
  EXPECT_EQ(row->RequestTypeID, type);
  // 52.5 and 13.25 are exact in binary floating point, so their JSON text can be compared without
  // a tolerance.
  EXPECT_EQ(ToJSON(row->Latitude), "52.5");
  EXPECT_EQ(ToJSON(row->Longitude), "13.25");
  // City was never set in the parameters, so it must be stored as NULL.
  EXPECT_EQ(ToJSON(row->City), "null");
  ASSERT_TRUE(row->DesiredCompletionDate.Valid);
  EXPECT_EQ(row->DesiredCompletionDate.Time(), due);
  // The previous check proves that writing and reading agree; this one proves that the stored
  // instant is right. AT TIME ZONE 'UTC' makes the text independent of the session's time zone. An
  // error made equally in both directions would pass the first check and fail here.
  EXPECT_EQ(Column(row->ID, "desired_completion_date AT TIME ZONE 'UTC'"),
            "2030-05-06 07:08:09.123456");
  EXPECT_EQ(ToJSON(row->ContactNotes), "\"\"");
  EXPECT_EQ(ToJSON(row->AssignedVolunteerID), "null");
  EXPECT_EQ(ToJSON(row->DeletedAt), "null");

  // The client keys, in the record's order.
  const std::string json = ToJSON(*row);
  const char* keys[] = {
      "id",         "requester_id",  "request_type_id", "title",  "description",
      "latitude",   "longitude",     "address",         "city",   "desired_completion_date",
      "urgency",    "contact_phone", "contact_notes",   "status", "assigned_volunteer_id",
      "created_at", "updated_at",    "deleted_at"};
  // The search position only moves forward, so this fails on a key that is out of order as well as
  // on one that is absent.
  std::size_t at = 0;
  for (const char* key : keys) {
    const std::size_t found = json.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << json;
    at = found;
  }
}

TEST_F(RequestQueries, GetRequestByIDJoinsTypeRequesterAndVolunteer) {
  auto requester = CreateUser();
  Sql("UPDATE users SET first_name = 'Rita', last_name = 'Requester', phone = '111' WHERE id = " +
      std::to_string(requester.ID));
  const std::int64_t type = CreateRequestType();
  auto request = CreateRequest(requester.ID, type, 5.0, 45.0);

  auto row = Run(queries().GetRequestByID(ctx(), request.ID));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(ToJSON(row->RequesterName), "\"Rita Requester\"");
  EXPECT_EQ(ToJSON(row->RequesterPhone), "\"111\"");
  EXPECT_EQ(row->RequesterEmail, requester.Email);
  EXPECT_EQ(ToJSON(row->RequestTypeIcon), "\"icon\"");
  // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
  // the rest of the name open.
  EXPECT_EQ(row->RequestTypeName.rfind("type-", 0), 0u);
  // Without a volunteer the row must still come back, with NULL volunteer fields. An inner join to
  // the volunteer's user row would lose the request altogether.
  EXPECT_EQ(ToJSON(row->AssignedVolunteerID), "null");
  EXPECT_EQ(ToJSON(row->AssignedVolunteerName), "null");
  EXPECT_EQ(ToJSON(row->AssignedVolunteerPhone), "null");
  EXPECT_EQ(ToJSON(row->CompletedAt), "null");
  EXPECT_EQ(ToJSON(row->Status), kPending);

  auto volunteer = CreateUser();
  Sql("UPDATE users SET first_name = 'Val', last_name = 'Unteer', phone = '222' WHERE id = " +
      std::to_string(volunteer.ID));
  // Assigning the volunteer and clearing the status in one update lets the second read cover both
  // the filled join and a NULL status.
  Sql("UPDATE requests SET assigned_volunteer_id = " + std::to_string(volunteer.ID) +
      ", status = NULL WHERE id = " + std::to_string(request.ID));
  row = Run(queries().GetRequestByID(ctx(), request.ID));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(ToJSON(row->AssignedVolunteerID), std::to_string(volunteer.ID));
  EXPECT_EQ(ToJSON(row->AssignedVolunteerName), "\"Val Unteer\"");
  EXPECT_EQ(ToJSON(row->AssignedVolunteerPhone), "\"222\"");
  // A NULL status does not serialise as null like the other nullable columns; it stays an object
  // with an empty label and valid set to false.
  EXPECT_EQ(ToJSON(row->Status), R"({"request_status":"","valid":false})");

  Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(request.ID));
  // A soft-deleted request is reported just like an id that does not exist: no rows.
  ExpectNoRows(Run(queries().GetRequestByID(ctx(), request.ID)));
  ExpectNoRows(Run(queries().GetRequestByID(ctx(), -1)));
}

TEST_F(RequestQueries, GetRequestsByRequesterPagesNewestFirstOverEveryStatus) {
  auto user = CreateUser();
  auto other = CreateUser();
  const std::int64_t type = CreateRequestType();
  std::vector<std::int64_t> ids;
  // Dates the requests 2020-01-01 to 2020-01-04 in creation order, so ids[3] is the newest.
  for (int i = 0; i < 4; ++i) {
    ids.push_back(CreateRequest(user.ID, type, 1.0, 1.0).ID);
    Sql("UPDATE requests SET created_at = '2020-01-0" + std::to_string(i + 1) +
        "' WHERE id = " + std::to_string(ids.back()));
  }
  // Another user's request, which must not appear in any page.
  CreateRequest(other.ID, type, 1.0, 1.0);
  // Rejection must not hide a request from its owner, but deletion must. That leaves ids[3],
  // ids[1], ids[0], newest first.
  Sql("UPDATE requests SET status = 'rejected' WHERE id = " + std::to_string(ids[1]));
  Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(ids[2]));

  // Limit 2 splits the three live requests into a page of two and a page of one. Offset 3 lies
  // just past the end and gives an empty list.
  struct Case {
    std::int32_t limit, offset;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {10, 0, {ids[3], ids[1], ids[0]}},
      {2, 0, {ids[3], ids[1]}},
      {2, 2, {ids[0]}},
      {10, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " offset " << c.offset);
    auto rows = Run(queries().GetRequestsByRequester(ctx(), {user.ID, c.limit, c.offset}));
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::int64_t> got;
    for (const auto& r : *rows) {
      got.push_back(r.ID);
      EXPECT_EQ(ToJSON(r.RequestTypeIcon), "\"icon\"");
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(RequestQueries, ListRequestTypesShowsOnlyActiveTypesByName) {
  const std::int64_t active = CreateRequestType(true);
  const std::int64_t inactive = CreateRequestType(false);
  const std::int64_t unflagged = CreateRequestType(true);
  // A NULL flag must count as not active, the same as false.
  Sql("UPDATE request_types SET is_active = NULL WHERE id = " + std::to_string(unflagged));

  auto types = Run(queries().ListRequestTypes(ctx()));
  ASSERT_TRUE(types) << types.error().message();
  // The catalogue also holds types created by other tests, so the test asks whether its own ids
  // are present instead of comparing the whole list.
  auto has = [&](std::int64_t id) {
    return std::any_of(types->begin(), types->end(), [&](const auto& t) { return t.ID == id; });
  };
  EXPECT_TRUE(has(active));
  EXPECT_FALSE(has(inactive));
  EXPECT_FALSE(has(unflagged));
  EXPECT_TRUE(std::is_sorted(types->begin(), types->end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }) ||
              types->size() < 2);
  // Holds for rows of other tests too, since an inactive or unflagged type may not be listed
  // whoever created it.
  for (const auto& t : *types) {
    EXPECT_EQ(ToJSON(t.IsActive), "true");
  }
}

TEST_F(RequestQueries, ModerationQueueListsLivePendingRequestsOldestFirst) {
  auto user = CreateUser();
  Sql("UPDATE users SET phone = '333' WHERE id = " + std::to_string(user.ID));
  const std::int64_t type = CreateRequestType();
  // Back-dated far before anything else, so they lead the shared queue; the
  // random microseconds keep them from tying with rows of earlier runs.
  auto newer = CreateRequest(user.ID, type, 2.0, 2.0);
  auto older = CreateRequest(user.ID, type, 2.0, 2.0);
  auto approved = CreateRequest(user.ID, type, 2.0, 2.0);
  auto deleted = CreateRequest(user.ID, type, 2.0, 2.0);
  // (random() * 1e9) microseconds is at most 1000 seconds, so the dates fall within about 17
  // minutes of the start of 1971. random() is evaluated for each row, so the three rows updated
  // with it get their own times.
  const std::string base =
      "'1971-01-01'::timestamptz + (random() * 1e9)::bigint * "
      "interval '1 microsecond'";
  Sql("UPDATE requests SET created_at = " + base + " WHERE id IN (" + std::to_string(older.ID) +
      "," + std::to_string(approved.ID) + "," + std::to_string(deleted.ID) + ")");
  // Derived from the stored time of `older` instead of a fresh random value, so `newer` is exactly
  // one day later. This must run after the update that back-dates `older`.
  Sql("UPDATE requests SET created_at = (SELECT created_at FROM requests WHERE id = " +
      std::to_string(older.ID) + ") + interval '1 day' WHERE id = " + std::to_string(newer.ID));
  // The approved and the deleted request keep their 1971 dates, so either would appear near the
  // head of the queue if its filter failed.
  Sql("UPDATE requests SET status = 'approved' WHERE id = " + std::to_string(approved.ID));
  Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(deleted.ID));

  // The large limit is meant to bring the whole shared queue in one page. The loop then checks the
  // status of each row but collects only those of this test's user.
  auto rows = Run(queries().GetPendingModerationRequests(ctx(), {1000000, 0}));
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::int64_t> mine;
  for (const auto& r : *rows) {
    EXPECT_EQ(ToJSON(r.Status), kPending);
    if (r.RequesterID == user.ID) {
      mine.push_back(r.ID);
      EXPECT_EQ(r.RequesterEmail, user.Email);
      EXPECT_EQ(ToJSON(r.RequesterPhone), "\"333\"");
      EXPECT_EQ(ToJSON(r.RequesterName), "\"Test User\"");
    }
  }
  EXPECT_EQ(mine, (std::vector<std::int64_t>{older.ID, newer.ID}));

  // The offset counts from the oldest end.
  auto page = QueuePageAt(older.ID, [&](std::int32_t at) {
    return queries().GetPendingModerationRequests(ctx(), {1, at});
  });
  EXPECT_EQ(page, (std::vector<std::int64_t>{older.ID}));
}

TEST_F(RequestQueries, ApproveAndRejectChangeOnlyLivePendingRequests) {
  auto user = CreateUser();
  auto moderator = CreateUser();
  auto late = CreateUser();
  const std::int64_t type = CreateRequestType();
  // Joins the decision fields into one string, for example "approved|7|looks fine|t" for moderator
  // 7. concat_ws skips NULL arguments, so an undecided request yields a shorter string. The time
  // is reduced to whether it is set, since its value cannot be predicted.
  const std::string decision =
      "concat_ws('|', status, moderated_by, moderation_comment, moderated_at IS NOT NULL)";

  struct Case {
    const char* name;
    bool approve;
    const char* expectedStatus;
  } cases[] = {{"approve", true, kApproved}, {"reject", false, kRejected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = CreateRequest(user.ID, type, 3.0, 3.0);
    database::ApproveRequestParams params{request.ID, Int8(moderator.ID), Text("looks fine")};
    // Both queries take the same parameter type, so one lambda can run either and the steps below
    // serve both cases.
    auto run = [&](const database::ApproveRequestParams& p) {
      return c.approve ? Run(queries().ApproveRequest(ctx(), p))
                       : Run(queries().RejectRequest(ctx(), p));
    };
    ASSERT_TRUE(run(params));
    auto row = Run(queries().GetRequestByID(ctx(), request.ID));
    ASSERT_TRUE(row);
    EXPECT_EQ(ToJSON(row->Status), c.expectedStatus);
    const std::string after = Column(request.ID, decision);
    EXPECT_EQ(after, std::string(c.approve ? "approved" : "rejected") + "|" +
                         std::to_string(moderator.ID) + "|looks fine|t");

    // A second decision finds the request no longer pending: success, no change.
    database::ApproveRequestParams again{request.ID, Int8(late.ID), {}};
    EXPECT_TRUE(Run(queries().ApproveRequest(ctx(), again)));
    EXPECT_TRUE(Run(queries().RejectRequest(ctx(), again)));
    EXPECT_EQ(Column(request.ID, decision), after);

    // A deleted pending request is never decided.
    auto deleted = CreateRequest(user.ID, type, 3.0, 3.0);
    Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(deleted.ID));
    // The call succeeds although nothing is updated, so callers cannot tell from the result
    // whether a decision took effect. Only the status read back shows that the row was left alone.
    EXPECT_TRUE(run({deleted.ID, Int8(moderator.ID), {}}));
    EXPECT_EQ(Column(deleted.ID, "status"), "pending_moderation");
    // An unknown id is likewise a successful update of zero rows.
    EXPECT_TRUE(run({-1, Int8(moderator.ID), {}}));
  }
}

TEST_F(RequestQueries, NullCommentOverwritesAndNullModeratorIsStored) {
  auto user = CreateUser();
  auto request = CreateRequest(user.ID, CreateRequestType(), 3.0, 3.0);
  // Plants a comment so that the test can tell overwriting with NULL from keeping the old value.
  // Had the draft survived, the string below would read "approved|draft".
  Sql("UPDATE requests SET moderation_comment = 'draft' WHERE id = " + std::to_string(request.ID));
  ASSERT_TRUE(Run(queries().ApproveRequest(ctx(), {request.ID, {}, {}})));
  // concat_ws leaves out NULLs, so the bare status proves that both moderator and comment are
  // NULL.
  EXPECT_EQ(Column(request.ID, "concat_ws('|', status, moderated_by, moderation_comment)"),
            "approved");
}

TEST_F(RequestQueries, ModeratedRequestsListTheModeratorsDecisionsLatestFirst) {
  auto user = CreateUser();
  auto moderator = CreateUser();
  Sql("UPDATE users SET first_name = 'Mo', last_name = 'Derator' WHERE id = " +
      std::to_string(moderator.ID));
  auto other = CreateUser();
  const std::int64_t type = CreateRequestType();
  auto first = CreateRequest(user.ID, type, 4.0, 4.0);
  auto second = CreateRequest(user.ID, type, 4.0, 4.0);
  auto byOther = CreateRequest(user.ID, type, 4.0, 4.0);
  CreateRequest(user.ID, type, 4.0, 4.0);  // never moderated
  ASSERT_TRUE(Run(queries().ApproveRequest(ctx(), {first.ID, Int8(moderator.ID), Text("ok")})));
  ASSERT_TRUE(Run(queries().RejectRequest(ctx(), {second.ID, Int8(moderator.ID), {}})));
  ASSERT_TRUE(Run(queries().ApproveRequest(ctx(), {byOther.ID, Int8(other.ID), {}})));
  // Back-dates the first decision, so the second, decided just now, leads the list whatever the
  // clock resolution.
  Sql("UPDATE requests SET moderated_at = '2020-01-01' WHERE id = " + std::to_string(first.ID));

  // The arguments are moderator, limit and offset. The request decided by `other` and the
  // undecided one must both be left out, which leaves two rows.
  auto rows = Run(queries().GetModeratedRequests(ctx(), {Int8(moderator.ID), 10, 0}));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ID, second.ID);
  EXPECT_EQ(ToJSON((*rows)[0].Status), kRejected);
  EXPECT_EQ((*rows)[1].ID, first.ID);
  EXPECT_EQ(ToJSON((*rows)[1].ModerationComment), "\"ok\"");
  EXPECT_EQ(ToJSON((*rows)[1].ModeratorName), "\"Mo Derator\"");
  EXPECT_EQ(ToJSON((*rows)[1].ModeratedBy), std::to_string(moderator.ID));

  // Skipping the latest decision leaves the back-dated one, so the offset counts from the newest
  // end.
  auto paged = Run(queries().GetModeratedRequests(ctx(), {Int8(moderator.ID), 1, 1}));
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->size(), 1u);
  EXPECT_EQ((*paged)[0].ID, first.ID);

  // A NULL moderator must not be taken to mean "requests nobody has moderated". In SQL a
  // comparison with NULL is never true, so the list is empty and the call still succeeds.
  auto none = Run(queries().GetModeratedRequests(ctx(), {{}, 10, 0}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// Adds nothing to DbTest; it gives the response tests a suite name of their own, which Google Test
// takes from the fixture class.
class ResponseQueries : public DbTest {};

TEST_F(ResponseQueries, SecondResponseOfAVolunteerIsNoRowsAndKeepsTheFirst) {
  auto requester = CreateUser();
  auto volunteer = CreateUser();
  auto request = CreateRequest(requester.ID, CreateRequestType(), 6.0, 6.0);

  auto first =
      Run(queries().CreateVolunteerResponse(ctx(), {request.ID, volunteer.ID, Text("I can")}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->RequestID, request.ID);
  EXPECT_EQ(first->VolunteerID, volunteer.ID);
  EXPECT_EQ(ToJSON(first->Status), R"({"response_status":"pending","valid":true})");
  EXPECT_EQ(ToJSON(first->Message), "\"I can\"");
  EXPECT_NE(ToJSON(first->RespondedAt), "null");
  EXPECT_EQ(ToJSON(first->AcceptedAt), "null");

  // A repeated response is not a database error: the insert just returns no row. Callers have to
  // handle that outcome separately from a failure.
  ExpectNoRows(
      Run(queries().CreateVolunteerResponse(ctx(), {request.ID, volunteer.ID, Text("again")})));
  // Aggregates all responses of the request into one string. A second row would show up as an
  // extra ",again" or "again,", and an overwritten message as "again" alone.
  EXPECT_EQ(Sql("SELECT string_agg(message, ',') FROM volunteer_responses WHERE request_id = " +
                std::to_string(request.ID)),
            "I can");
}

TEST_F(ResponseQueries, ResponsesOfARequestComeNewestFirstWithTheVolunteer) {
  auto requester = CreateUser();
  auto request = CreateRequest(requester.ID, CreateRequestType(), 6.0, 6.0);
  auto a = CreateUser();
  auto b = CreateUser();
  Sql("UPDATE users SET first_name = 'Bea', last_name = 'B', avatar_url = 'b.png', "
      "volunteer_rating = 4.50, completed_requests_count = 3 WHERE id = " +
      std::to_string(b.ID));
  // The first response carries a NULL message and the second a text, so both forms are read back
  // below.
  auto ra = Run(queries().CreateVolunteerResponse(ctx(), {request.ID, a.ID, {}}));
  auto rb = Run(queries().CreateVolunteerResponse(ctx(), {request.ID, b.ID, Text("me")}));
  ASSERT_TRUE(ra && rb);
  // Moves a's response to 2020, so b's is clearly the newest and must come first.
  Sql("UPDATE volunteer_responses SET created_at = '2020-01-01' WHERE id = " +
      std::to_string(ra->ID));

  auto rows = Run(queries().GetResponsesByRequest(ctx(), request.ID));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& top = (*rows)[0];
  EXPECT_EQ(top.ID, rb->ID);
  EXPECT_EQ(ToJSON(top.VolunteerName), "\"Bea B\"");
  EXPECT_EQ(ToJSON(top.VolunteerAvatar), "\"b.png\"");
  // The rating keeps the two decimals it was stored with: 4.50, not 4.5.
  EXPECT_EQ(ToJSON(top.VolunteerRating), "4.50");
  EXPECT_EQ(ToJSON(top.CompletedRequestsCount), "3");
  EXPECT_EQ(top.VolunteerEmail, b.Email);
  EXPECT_EQ(ToJSON(top.VolunteerPhone), "null");
  EXPECT_EQ((*rows)[1].ID, ra->ID);
  EXPECT_EQ(ToJSON((*rows)[1].Message), "null");

  // A deleted request still lists its responses; a missing one lists none.
  Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(request.ID));
  auto deleted = Run(queries().GetResponsesByRequest(ctx(), request.ID));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->size(), 2u);
  // An empty result must serialise as an empty array, not as null, so clients can iterate over it
  // without a special case.
  auto missing = Run(queries().GetResponsesByRequest(ctx(), -1));
  ASSERT_TRUE(missing);
  EXPECT_EQ(ToJSON(*missing), "[]");
}

}  // namespace
}  // namespace kestrova::testing
