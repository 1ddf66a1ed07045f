// The statements behind the operators' commands against the real database:
// each reports "nothing changed" as the no-rows error, which the commands
// turn into their idempotent answers.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

class AdminQueries : public DbTest {
 protected:
  std::string blockedFlag(std::int64_t userID) {
    return Sql("SELECT coalesce(is_blocked::text, 'null') FROM users WHERE id = " +
               std::to_string(userID));
  }
  std::int64_t roleID(const std::string& name) {
    auto role = Run(queries().GetRoleByName(ctx(), name));
    if (!role) {
      throw std::runtime_error("GetRoleByName: " + role.error().message());
    }
    return role->ID;
  }
};

TEST_F(AdminQueries, SetUserBlockedChangesTheFlagOnce) {
  auto user = CreateUser();
  auto blocked = Run(queries().SetUserBlocked(ctx(), user.ID, true));
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(*blocked, user.ID);
  EXPECT_EQ(blockedFlag(user.ID), "true");
  ExpectNoRows(Run(queries().SetUserBlocked(ctx(), user.ID, true)));

  ASSERT_TRUE(Run(queries().SetUserBlocked(ctx(), user.ID, false)));
  EXPECT_EQ(blockedFlag(user.ID), "false");
  ExpectNoRows(Run(queries().SetUserBlocked(ctx(), user.ID, false)));

  // A null flag (log-in counts it as not blocked, but it hides the user's
  // permissions) is a change either way.
  Sql("UPDATE users SET is_blocked = NULL WHERE id = " + std::to_string(user.ID));
  ASSERT_TRUE(Run(queries().SetUserBlocked(ctx(), user.ID, false)));
  EXPECT_EQ(blockedFlag(user.ID), "false");
  ExpectNoRows(Run(queries().SetUserBlocked(ctx(), -1, true)));
}

TEST_F(AdminQueries, RevokeRoleFromUserRemovesOnlyThatAssignment) {
  auto user = CreateUser();
  const std::int64_t moderator = roleID("moderator");
  const std::int64_t volunteer = roleID("volunteer");
  for (std::int64_t role : {moderator, volunteer}) {
    ASSERT_TRUE(Run(
        queries().AssignRoleToUser(ctx(), {.UserID = user.ID, .RoleID = role, .AssignedBy = {}})));
  }
  auto revoked = Run(queries().RevokeRoleFromUser(ctx(), user.ID, moderator));
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(revoked->UserID, user.ID);
  EXPECT_EQ(revoked->RoleID, moderator);
  ExpectNoRows(Run(queries().RevokeRoleFromUser(ctx(), user.ID, moderator)));

  auto roles = Run(queries().GetUserRoles(ctx(), user.ID));
  ASSERT_TRUE(roles) << roles.error().message();
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ(roles->front().Name, "volunteer");
}

TEST_F(AdminQueries, ListRoleAssignmentsLeavesOutDeletedUsers) {
  auto live = CreateUser();
  auto deleted = CreateUser();
  const std::int64_t admin = roleID("admin");
  for (const auto* user : {&live, &deleted}) {
    ASSERT_TRUE(Run(queries().AssignRoleToUser(
        ctx(), {.UserID = user->ID, .RoleID = admin, .AssignedBy = {}})));
  }
  Sql("UPDATE users SET deleted_at = now() WHERE id = " + std::to_string(deleted.ID));

  auto rows = Run(queries().ListRoleAssignments(ctx()));
  ASSERT_TRUE(rows) << rows.error().message();
  int liveRows = 0;
  for (const auto& row : *rows) {
    EXPECT_NE(row.Email, deleted.Email);
    if (row.Email == live.Email) {
      EXPECT_EQ(row.Role, "admin");
      ++liveRows;
    }
  }
  EXPECT_EQ(liveRows, 1);
  // Ordered by e-mail, then role name.
  for (std::size_t i = 1; i < rows->size(); ++i) {
    const auto& a = (*rows)[i - 1];
    const auto& b = (*rows)[i];
    EXPECT_TRUE(a.Email < b.Email || (a.Email == b.Email && a.Role < b.Role))
        << a.Email << " " << a.Role << " / " << b.Email << " " << b.Role;
  }
}

}  // namespace
}  // namespace kestrova::testing
