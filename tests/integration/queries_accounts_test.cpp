// Users: creation, the three lookups, profile and location updates, against
// the real database.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

using database::NullText;

// Creates, looks up and changes users through queries() and checks the returned rows, their JSON
// form and the stored columns. Text builds a nullable text that is present, while a NullText left
// as it is stands for null. Where a test needs a state or a proof that the queries do not offer,
// it uses Sql, which sends a statement directly and gives the answer as text. Emails written by
// the tests carry UniqueSuffix, so they do not collide with rows already in the table.
NullText Text(std::string value) {
  NullText out;
  out.String = std::move(value);
  out.Valid = true;
  return out;
}

class UserQueries : public DbTest {};

TEST_F(UserQueries, CreateUserReturnsTheStoredRowWithDatabaseDefaults) {
  database::CreateUserParams params;
  params.Email = "create-" + UniqueSuffix() + "@example.test";
  params.Phone = Text("+49 30 1234");
  params.PasswordHash = "$2a$10$hash";
  params.FirstName = "Ada";
  params.LastName = "Lovelace";
  // The parameter names do not tell the axes apart. PostGIS takes x first, so longitude comes
  // before latitude; swapped, 52.5 and 13.4 would still make a valid point and only the checks
  // below would notice.
  params.StMakepoint = 13.4;    // longitude
  params.StMakepoint_2 = 52.5;  // latitude
  params.City = Text("Berlin");

  auto row = Run(queries().CreateUser(ctx(), params));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_GT(row->ID, 0);
  EXPECT_EQ(row->Email, params.Email);
  // The JSON form covers value and presence in one comparison: a present text is quoted, an absent
  // one prints null.
  EXPECT_EQ(ToJSON(row->Phone), "\"+49 30 1234\"");
  EXPECT_EQ(row->PasswordHash, "$2a$10$hash");
  EXPECT_EQ(row->FirstName, "Ada");
  EXPECT_EQ(row->LastName, "Lovelace");
  EXPECT_EQ(ToJSON(row->AvatarUrl), "null");
  // The longitude goes in first and comes back as x.
  EXPECT_EQ(ToJSON(row->Latitude), "52.5");
  EXPECT_EQ(ToJSON(row->Longitude), "13.4");
  EXPECT_EQ(ToJSON(row->Address), "null");
  EXPECT_EQ(ToJSON(row->City), "\"Berlin\"");
  EXPECT_EQ(ToJSON(row->VolunteerRating), "null");
  EXPECT_EQ(ToJSON(row->IsBlocked), "false");
  EXPECT_NE(ToJSON(row->CreatedAt), "null");
  EXPECT_EQ(ToJSON(row->LastLoginAt), "null");
  EXPECT_EQ(ToJSON(row->DeletedAt), "null");

  auto byEmail = Run(queries().GetUserByEmail(ctx(), params.Email));
  ASSERT_TRUE(byEmail) << byEmail.error().message();
  EXPECT_EQ(byEmail->ID, row->ID);
  EXPECT_EQ(byEmail->PasswordHash, "$2a$10$hash");
  auto byID = Run(queries().GetUserByID(ctx(), row->ID));
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_EQ(byID->Email, params.Email);
  // Compares the rows of two different queries as whole JSON texts, so a column mapped differently
  // in one of them shows up.
  EXPECT_EQ(ToJSON(*byID), ToJSON(*row));
}

TEST_F(UserQueries, ProfileCarriesTheClientKeysInOrderAndNoPasswordHash) {
  auto user = CreateUser(13.4, 52.5);
  auto profile = Run(queries().GetUserProfile(ctx(), user.ID));
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string json = ToJSON(*profile);
  // Searches for the bare word, so a key such as password_hash would be caught as well.
  EXPECT_EQ(json.find("password"), std::string::npos);
  const char* keys[] = {"id",
                        "email",
                        "phone",
                        "first_name",
                        "last_name",
                        "avatar_url",
                        "latitude",
                        "longitude",
                        "address",
                        "city",
                        "volunteer_rating",
                        "completed_requests_count",
                        "is_verified",
                        "is_blocked",
                        "email_verified",
                        "created_at",
                        "updated_at",
                        "last_login_at"};
  // Each search starts where the previous key was found. A key that stands earlier than its
  // predecessor is then not found, which is how the loop checks order as well as presence.
  std::size_t at = 0;
  for (const char* key : keys) {
    // The quotes and the colon make the match exact: without them, email would also match inside
    // email_verified.
    const std::size_t found = json.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << json;
    at = found;
  }
  EXPECT_EQ(json.find("deleted_at"), std::string::npos);
  // A user without requests gets the number 0 here, not null.
  EXPECT_NE(json.find("\"completed_requests_count\":0"), std::string::npos) << json;
}

TEST_F(UserQueries, SoftDeletedUserIsInvisibleToEveryLookup) {
  auto user = CreateUser();
  // Marks the row directly in SQL, so the test depends on no other query.
  Sql("UPDATE users SET deleted_at = now() WHERE id = " + std::to_string(user.ID));

  auto exists = Run(queries().EmailExists(ctx(), user.Email));
  ASSERT_TRUE(exists) << exists.error().message();
  // EmailExists succeeds and answers false, whereas the row lookups below report the no-rows
  // error.
  EXPECT_FALSE(*exists);
  ExpectNoRows(Run(queries().GetUserByEmail(ctx(), user.Email)));
  ExpectNoRows(Run(queries().GetUserByID(ctx(), user.ID)));
  ExpectNoRows(Run(queries().GetUserProfile(ctx(), user.ID)));
  // The row is still there.
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE id = " + std::to_string(user.ID)), "1");
}

TEST_F(UserQueries, EmailMatchesExactlyAsStored) {
  const std::string stored = "Mixed.Case-" + UniqueSuffix() + "@Example.test";
  database::CreateUserParams params;
  params.Email = stored;
  params.PasswordHash = "h";
  params.FirstName = "M";
  params.LastName = "C";
  ASSERT_TRUE(Run(queries().CreateUser(ctx(), params)));

  std::string lower = stored;
  for (char& c : lower) {
    // tolower is undefined for negative values, which a plain char may hold, hence the detour
    // through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string probe;
    // Only the exact text may match: neither changed case nor a space before or after it is
    // forgiven.
    bool found;
  } cases[] = {{stored, true}, {lower, false}, {" " + stored, false}, {stored + " ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    auto exists = Run(queries().EmailExists(ctx(), c.probe));
    ASSERT_TRUE(exists) << exists.error().message();
    EXPECT_EQ(*exists, c.found);
    auto row = Run(queries().GetUserByEmail(ctx(), c.probe));
    // Both queries must agree on every probe; for the lookup, a miss is an error result without a
    // value.
    EXPECT_EQ(row.has_value(), c.found);
  }
}

TEST_F(UserQueries, MissingUserIsTheNoRowsError) {
  // The creation test expects ids above 0, so 0 and -1 stand for users that do not exist.
  ExpectNoRows(Run(queries().GetUserByID(ctx(), 0)));
  ExpectNoRows(Run(queries().GetUserProfile(ctx(), -1)));
  ExpectNoRows(Run(queries().GetUserByEmail(ctx(), "nobody-" + UniqueSuffix() + "@x")));
}

TEST_F(UserQueries, UpdateUserProfileChangesOnlyGivenValues) {
  auto user = CreateUser();
  const std::string id = std::to_string(user.ID);
  Sql("UPDATE users SET avatar_url = 'a.png', phone = 'old', updated_at = '2001-01-01' "
      "WHERE id = " +
      id);
  const std::string columns =
      "SELECT concat_ws('|', phone, first_name, last_name, avatar_url, address, city) "
      "FROM users WHERE id = " +
      id;
  const std::string before = Sql(columns);

  // Every value null: only updated_at moves.
  database::UpdateUserProfileParams none;
  none.UserID = user.ID;
  ASSERT_TRUE(Run(queries().UpdateUserProfile(ctx(), none)));
  EXPECT_EQ(Sql(columns), before);
  EXPECT_EQ(Sql("SELECT updated_at > '2001-01-02' FROM users WHERE id = " + id), "t");

  // A phone and a null avatar: the phone changes, the avatar stays.
  database::UpdateUserProfileParams phone;
  phone.UserID = user.ID;
  phone.Phone = Text("new");
  phone.City = Text("Paris");
  ASSERT_TRUE(Run(queries().UpdateUserProfile(ctx(), phone)));
  EXPECT_EQ(Sql(columns), "new|Test|User|a.png|Paris");

  // No such user, or a deleted one: success all the same, and no change.
  none.UserID = -1;
  EXPECT_TRUE(Run(queries().UpdateUserProfile(ctx(), none)));
  Sql("UPDATE users SET deleted_at = now() WHERE id = " + id);
  phone.Phone = Text("after deletion");
  EXPECT_TRUE(Run(queries().UpdateUserProfile(ctx(), phone)));
  EXPECT_EQ(Sql(columns), "new|Test|User|a.png|Paris");
}

TEST_F(UserQueries, UpdateUserLocationAlwaysMovesThePoint) {
  auto user = CreateUser(1.0, 2.0);
  const std::string id = std::to_string(user.ID);
  Sql("UPDATE users SET address = 'Old 1', city = 'Oldtown' WHERE id = " + id);
  const std::string place =
      "SELECT concat_ws('|', ST_X(location::geometry), ST_Y(location::geometry), address, city) "
      "FROM users WHERE id = " +
      id;

  database::UpdateUserLocationParams move;
  move.ID = user.ID;
  move.StMakepoint = -3.5;  // longitude
  move.StMakepoint_2 = 40.25;
  ASSERT_TRUE(Run(queries().UpdateUserLocation(ctx(), move)));
  EXPECT_EQ(Sql(place), "-3.5|40.25|Old 1|Oldtown");

  move.Address = Text("New 2");
  ASSERT_TRUE(Run(queries().UpdateUserLocation(ctx(), move)));
  EXPECT_EQ(Sql(place), "-3.5|40.25|New 2|Oldtown");

  // A deleted account stays where its erasure left it; neither it nor a
  // missing one is an error.
  Sql("UPDATE users SET deleted_at = now() WHERE id = " + id);
  move.StMakepoint = 7.0;
  ASSERT_TRUE(Run(queries().UpdateUserLocation(ctx(), move)));
  EXPECT_EQ(Sql(place), "-3.5|40.25|New 2|Oldtown");
  move.ID = -1;
  EXPECT_TRUE(Run(queries().UpdateUserLocation(ctx(), move)));
}

TEST_F(UserQueries, UpdateLastLoginStampsTheDatabaseClock) {
  auto user = CreateUser();
  ASSERT_TRUE(Run(queries().UpdateLastLogin(ctx(), user.ID)));
  // The server compares the stamp with its own clock, so a difference to the clock of the test
  // machine does not matter.
  EXPECT_EQ(Sql("SELECT last_login_at BETWEEN now() - interval '1 minute' AND now() "
                "FROM users WHERE id = " +
                std::to_string(user.ID)),
            "t");
  auto row = Run(queries().GetUserByID(ctx(), user.ID));
  ASSERT_TRUE(row);
  EXPECT_NE(ToJSON(row->LastLoginAt), "null");
  EXPECT_TRUE(Run(queries().UpdateLastLogin(ctx(), -1)));
}

}  // namespace
}  // namespace kestrova::testing
