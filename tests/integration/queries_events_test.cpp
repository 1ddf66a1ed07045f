// The events table's upkeep against the real database: retention deletes
// what is older than it and keeps the rest.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

class EventQueries : public DbTest {
 protected:
  static std::string InsertAged(std::string_view age) {
    return Sql(
        "INSERT INTO events (kind, request_id, created_at) VALUES ('request.status', 0, now() - "
        "interval '" +
        std::string(age) + "') RETURNING id");
  }
  static std::string Kept(const std::string& id) {
    return Sql("SELECT count(*) FROM events WHERE id = " + id);
  }
};

TEST_F(EventQueries, RetentionDeletesOlderEventsAndKeepsTheRest) {
  const std::string old = InsertAged("25 hours");
  const std::string recent = InsertAged("23 hours");
  ASSERT_TRUE(Run(queries().DeleteEventsBefore(ctx(), 24 * 3600.0)));
  EXPECT_EQ(Kept(old), "0");
  EXPECT_EQ(Kept(recent), "1");
  Sql("DELETE FROM events WHERE id = " + recent);
}

TEST_F(EventQueries, TheLastIdTakenBoundsWhatALastEventIDCanName) {
  const std::string id = InsertAged("1 second");
  auto last = Run(queries().GetLastEventID(ctx()));
  ASSERT_TRUE(last);
  EXPECT_GE(*last, std::stoll(id));
  auto position = Run(queries().GetEventPosition(ctx(), std::stoll(id)));
  ASSERT_TRUE(position) << position.error().message();
  EXPECT_EQ(position->ID, std::stoll(id));
  EXPECT_FALSE(position->Xid.empty());
  Sql("DELETE FROM events WHERE id = " + id);
  EXPECT_TRUE(Run(queries().GetEventPosition(ctx(), std::stoll(id))).error().Is(pg::ErrNoRows));
}

}  // namespace
}  // namespace kestrova::testing
