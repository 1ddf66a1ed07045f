// Refresh tokens, roles and permissions against the real database.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// Store writes through the typed query, while RevokedAt reads the column with Sql on a connection
// of its own. A test can therefore check what was committed, not only what a query returned.
class TokenQueries : public DbTest {
 protected:
  // The expiry is the current time plus ttl, so a negative ttl stores a token that has already
  // expired: -1 s puts ExpiresAt one second in the past. A failure throws because ASSERT macros
  // work only in functions returning void, and this one must return the row.
  database::RefreshToken Store(std::int64_t userID, std::chrono::system_clock::duration ttl) {
    database::CreateRefreshTokenParams params;
    params.UserID = userID;
    params.Token = "token-" + UniqueSuffix();
    params.ExpiresAt = database::Timestamp(std::chrono::system_clock::now() + ttl);
    params.UserAgent.String = "tests/1.0";
    params.UserAgent.Valid = true;
    auto row = Run(queries().CreateRefreshToken(ctx(), params));
    if (!row) {
      throw std::runtime_error("CreateRefreshToken: " + row.error().message());
    }
    return *row;
  }
  // Sql returns "" both for SQL NULL and for no matching row, so coalesce spells NULL as "null" to
  // keep the two apart.
  std::string RevokedAt(std::int64_t tokenID) {
    return Sql("SELECT coalesce(revoked_at::text, 'null') FROM refresh_tokens WHERE id = " +
               std::to_string(tokenID));
  }
};

TEST_F(TokenQueries, StoredTokenIsFoundUntilRevoked) {
  auto user = CreateUser();
  auto token = Store(user.ID, std::chrono::hours(1));
  EXPECT_EQ(token.UserID, user.ID);
  EXPECT_EQ(ToJSON(token.Revoked), "false");
  EXPECT_EQ(ToJSON(token.RevokedAt), "null");
  EXPECT_EQ(ToJSON(token.UserAgent), "\"tests/1.0\"");

  auto found = Run(queries().GetRefreshToken(ctx(), token.Token));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->ID, token.ID);
  // This compares with the row the insert returned, not with the clock value passed in: PostgreSQL
  // keeps timestamps to the microsecond and system_clock may be finer.
  EXPECT_EQ(ToJSON(found->ExpiresAt), ToJSON(token.ExpiresAt));

  ASSERT_TRUE(Run(queries().RevokeRefreshToken(ctx(), token.ID)));
  ExpectNoRows(Run(queries().GetRefreshToken(ctx(), token.Token)));
  // libpq hands booleans back as text, so true reads as "t".
  EXPECT_EQ(Sql("SELECT revoked FROM refresh_tokens WHERE id = " + std::to_string(token.ID)), "t");
  EXPECT_NE(RevokedAt(token.ID), "null");
  // Revoking an id that matches no row must still succeed, so success alone does not prove that a
  // token was revoked. That is why the checks above read the row.
  EXPECT_TRUE(Run(queries().RevokeRefreshToken(ctx(), -1)));
}

TEST_F(TokenQueries, ExpiredOrNullFlaggedTokenIsNotFound) {
  auto user = CreateUser();
  auto expired = Store(user.ID, -std::chrono::seconds(1));
  ExpectNoRows(Run(queries().GetRefreshToken(ctx(), expired.Token)));

  auto unflagged = Store(user.ID, std::chrono::hours(1));
  // NULL is a third state of the flag, neither revoked nor unrevoked. The lookup must give no row
  // for it, although this token still has an hour to live.
  Sql("UPDATE refresh_tokens SET revoked = NULL WHERE id = " + std::to_string(unflagged.ID));
  ExpectNoRows(Run(queries().GetRefreshToken(ctx(), unflagged.Token)));
  ExpectNoRows(Run(queries().GetRefreshToken(ctx(), "never-issued-" + UniqueSuffix())));
}

// Five tokens in different states face one call. The active and the expired one must gain a
// revocation time, the revoked one must keep its old time, and the one with a NULL flag and the
// other user's must stay unstamped.
TEST_F(TokenQueries, RevokeAllUserTokensKeepsFirstRevocationAndIsIdempotent) {
  auto user = CreateUser();
  auto other = CreateUser();
  auto active = Store(user.ID, std::chrono::hours(1));
  auto expired = Store(user.ID, -std::chrono::hours(1));
  auto revoked = Store(user.ID, std::chrono::hours(1));
  auto unflagged = Store(user.ID, std::chrono::hours(1));
  auto others = Store(other.ID, std::chrono::hours(1));
  // A fixed time far in the past makes an overwrite visible, since a fresh stamp could not equal
  // it.
  Sql("UPDATE refresh_tokens SET revoked = TRUE, revoked_at = '2001-01-01 00:00:00+00' "
      "WHERE id = " +
      std::to_string(revoked.ID));
  Sql("UPDATE refresh_tokens SET revoked = NULL WHERE id = " + std::to_string(unflagged.ID));

  ASSERT_TRUE(Run(queries().RevokeAllUserTokens(ctx(), user.ID)));
  EXPECT_NE(RevokedAt(active.ID), "null");
  EXPECT_NE(RevokedAt(expired.ID), "null");
  // This compares text, so it holds only while the session's time zone prints as +00.
  EXPECT_EQ(RevokedAt(revoked.ID), "2001-01-01 00:00:00+00");
  EXPECT_EQ(RevokedAt(unflagged.ID), "null");
  EXPECT_EQ(RevokedAt(others.ID), "null");

  // The first stamp is kept as text and compared after a second call, so a repeat that stamps the
  // row again would show up as a different time.
  const std::string first = RevokedAt(active.ID);
  ASSERT_TRUE(Run(queries().RevokeAllUserTokens(ctx(), user.ID)));
  EXPECT_EQ(RevokedAt(active.ID), first);
  // An unstamped row is not enough: the other user's token must still be found by the normal
  // lookup.
  auto stillThere = Run(queries().GetRefreshToken(ctx(), others.Token));
  EXPECT_TRUE(stillThere);
}

TEST_F(TokenQueries, RedeemRefreshTokenUsesATokenUpOnce) {
  auto user = CreateUser();
  auto token = Store(user.ID, std::chrono::hours(1));
  // The redeemed row must come back already marked as revoked, with its time set. A second
  // redemption and a plain lookup of the same token must then both find nothing.
  auto redeemed = Run(queries().RedeemRefreshToken(ctx(), token.Token));
  ASSERT_TRUE(redeemed) << redeemed.error().message();
  EXPECT_EQ(redeemed->ID, token.ID);
  EXPECT_EQ(ToJSON(redeemed->Revoked), "true");
  EXPECT_NE(ToJSON(redeemed->RevokedAt), "null");
  ExpectNoRows(Run(queries().RedeemRefreshToken(ctx(), token.Token)));
  ExpectNoRows(Run(queries().GetRefreshToken(ctx(), token.Token)));

  auto expired = Store(user.ID, -std::chrono::seconds(1));
  ExpectNoRows(Run(queries().RedeemRefreshToken(ctx(), expired.Token)));
  // A refused redemption must leave the row untouched, so the expired token still has no
  // revocation time.
  EXPECT_EQ(RevokedAt(expired.ID), "null");
}

// Both redemptions are spawned on the pool's io_context, which four threads run, before either is
// waited for, so they can overlap in the database. Five rounds give them more chances to do so.
// The checks also hold when the two happen to run one after the other.
TEST_F(TokenQueries, SimultaneousRedemptionsOfOneTokenGiveOneRow) {
  auto user = CreateUser();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto token = Store(user.ID, std::chrono::hours(1));
    auto& io = TestPool::Get().io();
    auto a = boost::asio::co_spawn(io, queries().RedeemRefreshToken(ctx(), token.Token),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, queries().RedeemRefreshToken(ctx(), token.Token),
                                   boost::asio::use_future);
    // The bounded wait turns a pair of calls that block each other into a failure after 30 seconds
    // instead of a hung suite.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto first = a.get();
    auto second = b.get();
    // Exactly one may win: a sum of 2 would mean the token was redeemed twice, and 0 that both
    // calls lost.
    EXPECT_EQ(int(first.has_value()) + int(second.has_value()), 1);
    for (const auto* r : {&first, &second}) {
      if (!r->has_value()) {
        // The loser must see the ordinary "no rows" result, not some other database error caused
        // by the collision.
        EXPECT_TRUE(r->error().Is(pg::ErrNoRows)) << r->error().message();
      }
    }
  }
}

// Roles and permissions of this test's own, so seed data and other suites do
// not change the lists.
class RBACQueries : public DbTest {
 protected:
  // RETURNING makes the insert yield a row, whose id Sql returns as text. Without it Sql would
  // return "" and stoll would throw.
  std::int64_t CreateRole(const std::string& name) {
    return std::stoll(Sql("INSERT INTO roles (name, description) VALUES ('" + name +
                          "', 'test role') RETURNING id"));
  }
  // Two roles can share a permission: a second call with the same name keeps the existing row,
  // ignores the new resource and action, and only adds the link. The id is looked up by name
  // because an insert skipped by ON CONFLICT DO NOTHING returns no row.
  void Grant(std::int64_t roleID, const std::string& permission, const std::string& resource,
             const std::string& action) {
    Sql("INSERT INTO permissions (name, resource, action) VALUES ('" + permission + "', '" +
        resource + "', '" + action + "') ON CONFLICT (name) DO NOTHING");
    Sql("INSERT INTO role_permissions (role_id, permission_id) SELECT " + std::to_string(roleID) +
        ", id FROM permissions WHERE name = '" + permission + "'");
  }
  // AssignedBy stays unset. Assigning a role the user already holds gives no row, so it throws
  // here; tests of that case call the query directly.
  database::UserRole Assign(std::int64_t userID, std::int64_t roleID) {
    database::AssignRoleToUserParams params;
    params.UserID = userID;
    params.RoleID = roleID;
    auto row = Run(queries().AssignRoleToUser(ctx(), params));
    if (!row) {
      throw std::runtime_error("AssignRoleToUser: " + row.error().message());
    }
    return *row;
  }
};

TEST_F(RBACQueries, GetRoleByNameFindsExactNameOnly) {
  const std::string name = "Role-" + UniqueSuffix();
  const std::int64_t id = CreateRole(name);
  auto role = Run(queries().GetRoleByName(ctx(), name));
  ASSERT_TRUE(role) << role.error().message();
  EXPECT_EQ(role->ID, id);
  EXPECT_EQ(role->Name, name);
  EXPECT_EQ(ToJSON(role->Description), "\"test role\"");
  // substr(5) drops "Role-", so the name looked up differs from the stored one only in the case of
  // its first letter.
  ExpectNoRows(Run(queries().GetRoleByName(ctx(), "role-" + name.substr(5))));
}

TEST_F(RBACQueries, AssigningAHeldRoleIsNoRowsAndKeepsTheFirstAssignment) {
  auto user = CreateUser();
  auto admin = CreateUser();
  const std::int64_t role = CreateRole("assign-" + UniqueSuffix());

  database::AssignRoleToUserParams params;
  params.UserID = user.ID;
  params.RoleID = role;
  params.AssignedBy.Int64 = admin.ID;
  params.AssignedBy.Valid = true;
  auto first = Run(queries().AssignRoleToUser(ctx(), params));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->UserID, user.ID);
  EXPECT_EQ(first->RoleID, role);
  EXPECT_EQ(ToJSON(first->AssignedBy), std::to_string(admin.ID));
  EXPECT_NE(ToJSON(first->AssignedAt), "null");

  // The repeat carries no assigner, so an update of the existing row would replace the admin's id
  // with NULL and be noticed below.
  params.AssignedBy = {};
  ExpectNoRows(Run(queries().AssignRoleToUser(ctx(), params)));
  // Sql returns a single value, so concat_ws packs the row count and the assigner into one text,
  // such as "1|42" for an admin with id 42.
  EXPECT_EQ(Sql("SELECT concat_ws('|', count(*), max(assigned_by)) FROM user_roles "
                "WHERE user_id = " +
                std::to_string(user.ID)),
            "1|" + std::to_string(admin.ID));
}

TEST_F(RBACQueries, RolesAreListedByNameAndPermissionsOnceEach) {
  auto user = CreateUser();
  const std::string tag = UniqueSuffix();
  // "zed" is created and assigned before "alpha", so the expected order cannot come from ids or
  // from the order of insertion.
  const std::int64_t zed = CreateRole("zed-" + tag);
  const std::int64_t alpha = CreateRole("alpha-" + tag);
  // Both roles grant "read"; it must be listed once.
  Grant(zed, "p-read-" + tag, "res-b-" + tag, "read");
  Grant(alpha, "p-read-" + tag, "res-b-" + tag, "read");
  Grant(zed, "p-write-" + tag, "res-b-" + tag, "write");
  Grant(alpha, "p-admin-" + tag, "res-a-" + tag, "manage");
  Assign(user.ID, zed);
  Assign(user.ID, alpha);

  auto roles = Run(queries().GetUserRoles(ctx(), user.ID));
  ASSERT_TRUE(roles) << roles.error().message();
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].ID, alpha);
  EXPECT_EQ((*roles)[1].ID, zed);

  auto permissions = Run(queries().GetUserPermissions(ctx(), user.ID));
  ASSERT_TRUE(permissions) << permissions.error().message();
  std::vector<std::string> names;
  for (const auto& p : *permissions) {
    names.push_back(p.Resource + "/" + p.Action);
  }
  // Four grants give three entries, ordered by resource and then action. The res-a permission was
  // granted last but must come first.
  EXPECT_EQ(names, (std::vector<std::string>{"res-a-" + tag + "/manage", "res-b-" + tag + "/read",
                                             "res-b-" + tag + "/write"}));
  EXPECT_EQ(ToJSON((*permissions)[0]), "{\"name\":\"p-admin-" + tag + "\",\"resource\":\"res-a-" +
                                           tag + "\",\"action\":\"manage\",\"description\":null}");
}

TEST_F(RBACQueries, UserWithoutRolesGetsEmptyLists) {
  auto user = CreateUser();
  auto roles = Run(queries().GetUserRoles(ctx(), user.ID));
  ASSERT_TRUE(roles) << roles.error().message();
  EXPECT_TRUE(roles->empty());
  // An empty list must serialise as an array, not as null.
  EXPECT_EQ(ToJSON(*roles), "[]");
  auto permissions = Run(queries().GetUserPermissions(ctx(), user.ID));
  ASSERT_TRUE(permissions) << permissions.error().message();
  EXPECT_EQ(ToJSON(*permissions), "[]");
}

TEST_F(RBACQueries, BlockedOrDeletedUsersHaveRolesButNoPermissions) {
  struct Case {
    const char* name;
    const char* change;
  } cases[] = {
      {"blocked", "is_blocked = TRUE"},
      {"blocked flag null", "is_blocked = NULL"},
      {"soft-deleted", "deleted_at = now()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = CreateUser();
    const std::string tag = UniqueSuffix();
    const std::int64_t role = CreateRole("r-" + tag);
    Grant(role, "p-" + tag, "res-" + tag, "read");
    Assign(user.ID, role);
    // The permission must be visible before the change. Otherwise the empty list afterwards would
    // prove nothing about the account's state.
    auto before = Run(queries().GetUserPermissions(ctx(), user.ID));
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 1u);

    // Each case's change is the SET part of this update. It stays in the row, which is why each
    // round creates a new user.
    Sql(std::string("UPDATE users SET ") + c.change + " WHERE id = " + std::to_string(user.ID));
    auto permissions = Run(queries().GetUserPermissions(ctx(), user.ID));
    ASSERT_TRUE(permissions) << permissions.error().message();
    EXPECT_TRUE(permissions->empty());
    auto roles = Run(queries().GetUserRoles(ctx(), user.ID));
    ASSERT_TRUE(roles);
    // The role assignment itself must survive: only the permission list reacts to a blocked or
    // deleted account.
    EXPECT_EQ(roles->size(), 1u);
  }
}

}  // namespace
}  // namespace kestrova::testing
