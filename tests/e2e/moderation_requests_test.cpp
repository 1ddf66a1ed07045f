// The moderation queue, a moderator's history, approval and rejection.

#include <string>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"

namespace kestrova::testing {
namespace {

// Checks moderation through both the HTTP answers and the stored columns, because a success answer
// alone does not prove that a decision took effect. Each test makes its own users and requests and
// sends its decisions to paths built by DecisionPath. The two lists are tested with times
// rewritten in SQL, so that their order does not depend on how fast the requests were created or
// decided.
class Moderation : public RequestsE2E {
 protected:
  static std::string DecisionPath(std::int64_t id, std::string_view decision) {
    return "/api/v1/moderation/requests/" + std::to_string(id) + "/" + std::string(decision);
  }
};

TEST_F(Moderation, RoutesNeedTheModeratorRole) {
  const TestUser user = NewUser();
  ApiResponse response = Get(user, "/api/v1/moderation/requests/pending");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  // The user owns this request, and even so may not approve it.
  const std::int64_t id = CreateRequestAt(user, OceanPoint());
  EXPECT_EQ(Post(user, DecisionPath(id, "approve"), "{}").status, 403);
  // The status is read back because a 403 alone would not rule out that the approval was stored
  // first.
  EXPECT_EQ(Column(id, "status"), "pending_moderation");
}

TEST_F(Moderation, ApprovalTakesAnOptionalComment) {
  const TestUser moderator = NewModerator();
  const TestUser requester = NewUser();
  struct Case {
    std::string body;
    std::string comment;  // as stored
  };
  // A missing, a null and an empty comment all end up as null in the database; only real text is
  // kept.
  const std::vector<Case> cases = {
      {"{}", "<null>"},
      {"{\"comment\":null}", "<null>"},
      {"{\"comment\":\"\"}", "<null>"},
      {"{\"comment\":\"Looks fine\"}", "Looks fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case needs a fresh request: once decided, a request ignores further decisions, so the
    // next case would find the comment of the one before.
    const std::int64_t id = CreateRequestAt(requester, OceanPoint());
    ApiResponse response = Post(moderator, DecisionPath(id, "approve"), c.body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"status\":\"approved\"}\n");
    EXPECT_EQ(Column(id, "status"), "approved");
    EXPECT_EQ(Column(id, "moderation_comment"), c.comment);
    EXPECT_EQ(Column(id, "moderated_by"), std::to_string(moderator.id));
    EXPECT_NE(Column(id, "moderated_at"), "<null>");
  }
}

TEST_F(Moderation, RefusedDecisionsChangeNothing) {
  const TestUser moderator = NewModerator();
  const std::int64_t id = CreateRequestAt(NewUser(), OceanPoint());
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  };
  // An approval may leave the comment out but not the body: {} is accepted elsewhere, an empty
  // body is refused here. For a rejection, an empty body fails as a body, while {}, null and an
  // empty string get as far as the comment check. The id 1e3 is refused, not read as 1000.
  const std::vector<Case> cases = {
      {DecisionPath(id, "approve"), "", "invalid request body"},
      {DecisionPath(id, "approve"), "{\"comment\":1}", "invalid request body"},
      {"/api/v1/moderation/requests/abc/approve", "{}", "invalid request id"},
      {DecisionPath(id, "reject"), "", "invalid request body"},
      {DecisionPath(id, "reject"), "{\"comment\":null}", "rejection comment is required"},
      {DecisionPath(id, "reject"), "{}", "rejection comment is required"},
      {DecisionPath(id, "reject"), "{\"comment\":\"\"}", "rejection comment is required"},
      {"/api/v1/moderation/requests/1e3/reject", "{\"comment\":\"no\"}", "invalid request id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    ApiResponse response = Post(moderator, c.path, c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, ErrorBody(c.message));
  }
  // One check after the loop is enough, since the cases with a valid id all aim at the same
  // request and any of them taking effect would show here.
  EXPECT_EQ(Column(id, "status"), "pending_moderation");
  EXPECT_EQ(Column(id, "moderated_by"), "<null>");
}

TEST_F(Moderation, RejectionHidesTheRequestFromTheMap) {
  const TestUser moderator = NewModerator();
  const TestUser requester = NewUser();
  const GeoPoint p = OceanPoint();
  const std::int64_t id = CreateRequestAt(requester, p);
  const std::string nearby =
      "/api/v1/requests/nearby?lat=" + NumberText(p.lat) + "&lon=" + NumberText(p.lon);
  // Seeing the request here first proves that the query finds it, so the empty list at the end can
  // only come from the rejection.
  EXPECT_EQ(Ids(Get(requester, nearby)), (std::vector<std::int64_t>{id}));

  ApiResponse response = Post(moderator, DecisionPath(id, "reject"), "{\"comment\":\"Not help\"}");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"status\":\"rejected\"}\n");
  EXPECT_EQ(Column(id, "status"), "rejected");
  EXPECT_EQ(Column(id, "moderation_comment"), "Not help");
  EXPECT_EQ(Get(requester, nearby).body, "[]\n");
}

TEST_F(Moderation, DecidingARequestThatIsNotPendingSucceedsWithoutChange) {
  const TestUser first = NewModerator();
  const TestUser second = NewModerator();
  const std::int64_t id = CreateRequestAt(NewUser(), OceanPoint());
  ASSERT_EQ(Post(first, DecisionPath(id, "approve"), "{\"comment\":\"first\"}").status, 200);
  // Kept to show later that the row was not written again, even with the same moderator.
  const std::string decidedAt = Column(id, "moderated_at");

  // The answer echoes the decision that was asked for, not the stored state: the rejection below
  // is answered with "rejected" while the request stays approved.
  EXPECT_EQ(Post(second, DecisionPath(id, "approve"), "{\"comment\":\"second\"}").body,
            "{\"status\":\"approved\"}\n");
  EXPECT_EQ(Post(second, DecisionPath(id, "reject"), "{\"comment\":\"second\"}").body,
            "{\"status\":\"rejected\"}\n");
  EXPECT_EQ(Column(id, "status"), "approved");
  EXPECT_EQ(Column(id, "moderated_by"), std::to_string(first.id));
  EXPECT_EQ(Column(id, "moderation_comment"), "first");
  EXPECT_EQ(Column(id, "moderated_at"), decidedAt);

  // A request that does not exist gets the same answer.
  EXPECT_EQ(Post(second, DecisionPath(9223372036854775807, "approve"), "{}").body,
            "{\"status\":\"approved\"}\n");
  // A negative number passes as an id, unlike abc, and simply matches no request.
  EXPECT_EQ(Post(second, DecisionPath(-1, "reject"), "{\"comment\":\"x\"}").body,
            "{\"status\":\"rejected\"}\n");
}

TEST_F(Moderation, ThePendingQueueRunsOldestFirstInPages) {
  const TestUser moderator = NewModerator();
  const TestUser requester = NewUser();
  std::vector<std::int64_t> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(CreateRequestAt(requester, OceanPoint(), "queued " + std::to_string(i)));
  }
  // Older than anything else waiting, in the order created.
  const std::string oldest =
      Sql("SELECT coalesce(min(created_at), now())::text FROM requests WHERE status = "
          "'pending_moderation' AND deleted_at IS NULL");
  // The reference time was read before the loop, so the updates do not shift it. The requests land
  // 3, 2 and 1 days before it, which keeps them in creation order and ahead of everything else
  // pending.
  for (int i = 0; i < 3; ++i) {
    Sql("UPDATE requests SET created_at = '" + oldest + "'::timestamptz - interval '" +
        std::to_string(3 - i) + " days' WHERE id = " + std::to_string(mine[i]));
  }
  // Dated ten days back, this one would head the queue if approved requests were not left out.
  const std::int64_t approved = CreateRequestAt(requester, OceanPoint());
  SetStatus(approved, "approved");
  Sql("UPDATE requests SET created_at = '" + oldest +
      "'::timestamptz - interval '10 days' WHERE id = " + std::to_string(approved));

  ApiResponse firstPage = Get(moderator, "/api/v1/moderation/requests/pending?limit=3");
  ASSERT_EQ(firstPage.status, 200) << firstPage.body;
  EXPECT_EQ(Ids(firstPage), mine);
  const boost::json::value rows = firstPage.Json();
  EXPECT_EQ(rows.as_array()[0].as_object().at("requester_email").as_string(), requester.email);

  // Offset 1 skips the first request and limit 2 takes the remaining two.
  EXPECT_EQ(Ids(Get(moderator, "/api/v1/moderation/requests/pending?limit=2&offset=1")),
            (std::vector<std::int64_t>{mine[1], mine[2]}));
  // Without a limit a page holds at most 20 rows. Other pending requests may follow, so only the
  // first three are compared, and the size is asserted before the iterator moves that far.
  const std::vector<std::int64_t> page = Ids(Get(moderator, "/api/v1/moderation/requests/pending"));
  EXPECT_LE(page.size(), 20u);
  ASSERT_GE(page.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(page.begin(), page.begin() + 3), mine);
}

TEST_F(Moderation, MyModeratedRequestsAreTheLatestDecisionsFirst) {
  const TestUser moderator = NewModerator();
  const TestUser requester = NewUser();
  const std::int64_t a = CreateRequestAt(requester, OceanPoint());
  const std::int64_t b = CreateRequestAt(requester, OceanPoint());
  const std::int64_t c = CreateRequestAt(requester, OceanPoint());
  CreateRequestAt(requester, OceanPoint());  // never decided
  ASSERT_EQ(Post(moderator, DecisionPath(a, "approve"), "{}").status, 200);
  ASSERT_EQ(Post(moderator, DecisionPath(b, "reject"), "{\"comment\":\"duplicate\"}").status, 200);
  ASSERT_EQ(Post(moderator, DecisionPath(c, "approve"), "{}").status, 200);
  SetStatus(a, "in_progress");  // listed whatever its status is now
  // Decisions that happened at distinct, known times.
  Sql("UPDATE requests SET moderated_at = now() - interval '3 hours' WHERE id = " +
      std::to_string(a));
  // The first decision now lies 3 hours back and the second 2, while the third keeps its real,
  // recent time, so the expected order is c, b, a.
  Sql("UPDATE requests SET moderated_at = now() - interval '2 hours' WHERE id = " +
      std::to_string(b));

  ApiResponse mine = Get(moderator, "/api/v1/moderation/requests/my");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Ids(mine), (std::vector<std::int64_t>{c, b, a}));
  const boost::json::value rows = mine.Json();
  // Row 1 is b, the only one rejected with a comment.
  const auto& rejected = rows.as_array()[1].as_object();
  EXPECT_EQ(rejected.at("moderation_comment").as_string(), "duplicate");
  EXPECT_EQ(rejected.at("moderated_by").as_int64(), moderator.id);
  EXPECT_EQ(rejected.at("moderator_name").as_string(), "Ada Lovelace");

  // Offset 1 skips c and limit 1 stops before a.
  EXPECT_EQ(Ids(Get(moderator, "/api/v1/moderation/requests/my?limit=1&offset=1")),
            (std::vector<std::int64_t>{b}));
  // The history belongs to one moderator: a new one gets an empty array, not null and not the
  // decisions of others.
  EXPECT_EQ(Get(NewModerator(), "/api/v1/moderation/requests/my").body, "[]\n");
}

}  // namespace
}  // namespace kestrova::testing
