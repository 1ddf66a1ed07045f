// The repositories over one shared Queries, and the conversions they make.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/repository/repository.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// The repositories use the same pool as the queries behind the DbTest helpers, so a test can set
// up rows with one and read them through the other.
class RepositoryTest : public DbTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so a test may move this member away
  // without affecting the next one.
  repository::Repository repo_ = repository::New(TestPool::Get().pool());
};

TEST_F(RepositoryTest, TheFourRepositoriesReachTheDatabase) {
  // Moving the record keeps the repositories' shared Queries valid.
  repository::Repository repo = std::move(repo_);

  database::CreateUserParams params;
  params.Email = "repo-" + UniqueSuffix() + "@example.test";
  params.PasswordHash = "h";
  params.FirstName = "R";
  params.LastName = "P";
  auto user = Run(repo.User.Create(ctx(), params));
  ASSERT_TRUE(user) << user.error().message();
  auto exists = Run(repo.User.EmailExists(ctx(), params.Email));
  // The result has two layers: this checks that the query ran, and the dereferenced value is its
  // answer.
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  auto byEmail = Run(repo.User.GetByEmail(ctx(), params.Email));
  ASSERT_TRUE(byEmail);
  EXPECT_EQ(byEmail->ID, user->ID);
  ExpectNoRows(Run(repo.User.GetByID(ctx(), -1)));

  database::CreateRefreshTokenParams token;
  token.UserID = user->ID;
  token.Token = "repo-token-" + UniqueSuffix();
  token.ExpiresAt = database::Timestamp(std::chrono::system_clock::now() + std::chrono::hours(1));
  token.IpAddress.Text = "192.0.2.7";
  token.IpAddress.Valid = true;
  auto stored = Run(repo.Auth.CreateRefreshToken(ctx(), token));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->IpAddress.Text, "192.0.2.7");
  // The token has an hour left, so only the revocation can explain why the lookup after this finds
  // nothing.
  ASSERT_TRUE(Run(repo.Auth.RevokeAllUserTokens(ctx(), user->ID)));
  ExpectNoRows(Run(repo.Auth.GetRefreshToken(ctx(), token.Token)));

  // The test does not create this role, so the database must already hold one named "requester".
  auto role = Run(repo.RBAC.GetRoleByName(ctx(), "requester"));
  ASSERT_TRUE(role) << role.error().message();
  ASSERT_TRUE(Run(repo.RBAC.AssignRoleToUser(ctx(), {user->ID, role->ID, {}})));
  auto roles = Run(repo.RBAC.GetUserRoles(ctx(), user->ID));
  ASSERT_TRUE(roles);
  // A count of exactly one also shows that creating the user assigned no role by itself.
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].Name, "requester");

  auto types = Run(repo.Request.ListTypes(ctx()));
  ASSERT_TRUE(types) << types.error().message();
  ASSERT_FALSE(types->empty());
}

TEST_F(RepositoryTest, ModeratorZeroMeansNoModerator) {
  auto user = CreateUser();
  auto moderator = CreateUser();
  auto request = CreateRequest(user.ID, CreateRequestType(), 7.0, 7.0);
  database::NullInt8 by;
  by.Int64 = moderator.ID;
  by.Valid = true;
  // This request belongs to a real moderator, so it must appear in that moderator's list below and
  // not in the list for 0.
  ASSERT_TRUE(Run(repo_.Request.ApproveRequest(ctx(), {request.ID, by, {}})));
  // A request "moderated" by a user with id 0 (kept soft-deleted, so no lookup
  // sees it): sending 0 itself instead of null would list it.
  Sql("INSERT INTO users (id, email, password_hash, first_name, last_name, deleted_at) "
      "VALUES (0, 'user-zero@example.test', 'h', 'Zero', 'User', now()) "
      "ON CONFLICT (id) DO NOTHING");
  auto byZero = CreateRequest(user.ID, CreateRequestType(), 7.0, 7.0);
  Sql("UPDATE requests SET moderated_by = 0, moderated_at = now() WHERE id = " +
      std::to_string(byZero.ID));
  database::NullInt8 zero;
  zero.Valid = true;
  // This is the control. Asking the query directly for a literal 0 must find rows, so the empty
  // list that the repository returns for 0 comes from its conversion and not from a lack of data.
  auto literalZero = Run(queries().GetModeratedRequests(ctx(), {zero, 1000, 0}));
  ASSERT_TRUE(literalZero) << literalZero.error().message();
  ASSERT_FALSE(literalZero->empty());

  auto none = Run(repo_.Request.GetModeratedRequests(ctx(), 0, 100, 0));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(ToJSON(*none), "[]");
  auto mine = Run(repo_.Request.GetModeratedRequests(ctx(), moderator.ID, 100, 0));
  ASSERT_TRUE(mine) << mine.error().message();
  // The moderator was created for this test and approved one request, so other rows in the table
  // cannot change the count.
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].ID, request.ID);
}

TEST_F(RepositoryTest, PendingQueuePassesLimitAndOffset) {
  auto user = CreateUser();
  auto request = CreateRequest(user.ID, CreateRequestType(), 7.0, 7.0);
  // One billion microseconds is 1000 seconds, so the request lands within about 17 minutes after
  // the start of June 1970. That puts it ahead of requests created at the present time, and the
  // random part makes a tie with rows left by earlier runs unlikely.
  Sql("UPDATE requests SET created_at = '1970-06-01'::timestamptz + (random() * 1e9)::bigint * "
      "interval '1 microsecond' WHERE id = " +
      std::to_string(request.ID));
  // The page size is fixed at 1 and only the offset varies, so the page must hold just this
  // request. Swapped arguments would show: at offset 0 the limit would become 0 and the page would
  // be empty.
  auto page = QueuePageAt(request.ID, [&](std::int32_t at) {
    return repo_.Request.GetPendingModerationRequests(ctx(), 1, at);
  });
  EXPECT_EQ(page, (std::vector<std::int64_t>{request.ID}));
}

TEST_F(RepositoryTest, AcceptanceAndCompletionPassTheirArgumentsInOrder) {
  struct Case {
    const char* name;
    // An absent comment and an empty one must stay distinct: nullopt is stored as SQL NULL, an
    // empty string as an empty string.
    std::optional<std::string> comment;
    std::string stored;  // the ratings row's comment, "null" for SQL NULL
  } cases[] = {
      {"no comment", std::nullopt, "null"},
      {"empty comment", std::string(), ""},
      {"comment", std::string("Thanks!"), "Thanks!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto requester = CreateUser();
    auto volunteer = CreateUser();
    auto request = CreateRequest(requester.ID, CreateRequestType(), 7.5, 7.5);
    // The status is set directly, so the test reaches the volunteer steps without going through
    // moderation.
    Sql("UPDATE requests SET status = 'approved' WHERE id = " + std::to_string(request.ID));
    auto response =
        Run(repo_.Request.CreateVolunteerResponse(ctx(), {request.ID, volunteer.ID, {}}));
    ASSERT_TRUE(response) << response.error().message();

    // Both arguments are plain ids, so the compiler would accept them swapped. The ids in the
    // answer show that the right response was accepted.
    auto accepted = Run(repo_.Request.AcceptVolunteerResponse(ctx(), response->ID, requester.ID));
    ASSERT_TRUE(accepted) << accepted.error().message();
    // A call can run without error and still be refused. Success carries that second answer, and
    // Message gives the reason when the test fails.
    ASSERT_TRUE(accepted->Success) << accepted->Message;
    EXPECT_EQ(accepted->RequestID, request.ID);
    EXPECT_EQ(accepted->VolunteerID, volunteer.ID);

    // Completion follows acceptance on the same request, and the requester accepted above is also
    // the one who rates.
    auto completed =
        Run(repo_.Request.CompleteRequestWithRating(ctx(), request.ID, requester.ID, 5, c.comment));
    ASSERT_TRUE(completed) << completed.error().message();
    ASSERT_TRUE(completed->Success) << completed->Message;
    EXPECT_EQ(Sql("SELECT coalesce(comment, 'null') FROM ratings WHERE id = " +
                  std::to_string(completed->RatingID)),
              c.stored);
  }
}

}  // namespace
}  // namespace kestrova::testing
