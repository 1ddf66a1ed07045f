// The events table against the real database: retention deletes what is
// older than it and keeps the rest; writes that record events notify no one
// from inside their transaction; the horizon of delivery ignores
// transactions of other databases; a read past a mark takes what has
// committed and names what still runs of this database only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/statements.hpp"
#include "internal/repository/event_repository.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/pg_session.hpp"
#include "tests/support/support.hpp"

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
  // Whether the horizon passes the event id within a few seconds: the
  // tests beside this one hold it back for the moment of their own
  // transactions, never for long.
  static bool HorizonPasses(const std::string& id) {
    for (int i = 0; i < 100; ++i) {
      if (Sql("SELECT xid < events_horizon() FROM events WHERE id = " + id) == "t") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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

TEST_F(EventQueries, AWriteRecordingEventsNotifiesNoOneFromItsTransaction) {
  PgSession listener(TestDatabaseURL());
  listener.Run("LISTEN kestrova_events");
  PgSession writer(TestDatabaseURL());
  const int writerPid = std::stoi(writer.Run("SELECT pg_backend_pid()"));
  const std::string user =
      writer.Run("SELECT id FROM users WHERE deleted_at IS NULL ORDER BY id LIMIT 1");
  ASSERT_FALSE(user.empty());
  const std::string before = writer.Run("SELECT coalesce(max(id), 0) FROM events");
  // Role changes and a request's move each record an event.
  writer.Run("BEGIN");
  writer.Run("INSERT INTO user_roles (user_id, role_id) SELECT " + user +
             ", id FROM roles WHERE name = 'volunteer' ON CONFLICT DO NOTHING");
  writer.Run("DELETE FROM user_roles WHERE user_id = " + user +
             " AND role_id = (SELECT id FROM roles WHERE name = 'volunteer')");
  writer.Run("COMMIT");
  EXPECT_NE(writer.Run("SELECT count(*) FROM events WHERE kind = 'account.changed' AND id > " +
                       before + " AND recipients = ARRAY[" + user + "::bigint]"),
            "0");
  EXPECT_EQ(listener.Notifications(std::chrono::milliseconds(300), writerPid), 0);

  // What the session notifies outside a write does arrive (so would the
  // write's own), and is what the instances send.
  writer.Run(std::string(database::statements::kNotifyEvents.text));
  EXPECT_EQ(listener.Notifications(std::chrono::seconds(2), writerPid), 1);
}

TEST_F(EventQueries, ALongTransactionInAnotherDatabaseDoesNotHoldTheHorizon) {
  PgSession elsewhere(OtherDatabaseURL(TestDatabaseURL()));
  elsewhere.Run("BEGIN");
  elsewhere.Run("SELECT pg_current_xact_id()");
  const std::string id = InsertAged("1 second");
  EXPECT_TRUE(HorizonPasses(id));

  // One of this database still running does.
  PgSession here(TestDatabaseURL());
  here.Run("BEGIN");
  here.Run("SELECT pg_current_xact_id()");
  const std::string later = InsertAged("1 second");
  EXPECT_EQ(Sql("SELECT xid < events_horizon() FROM events WHERE id = " + later), "f");
  here.Run("COMMIT");
  EXPECT_TRUE(HorizonPasses(later));
  elsewhere.Run("COMMIT");
  Sql("DELETE FROM events WHERE id IN (" + id + ", " + later + ")");
}

TEST_F(EventQueries, AReadPastAMarkTakesWhatCommittedAndNamesWhatStillRuns) {
  using repository::EventMark;
  repository::EventRepository events(queries());
  const std::string insert =
      "INSERT INTO events (kind, recipients, request_id) VALUES ('request.status', "
      "ARRAY[424242::bigint], 0) RETURNING id";
  PgSession elsewhere(OtherDatabaseURL(TestDatabaseURL()));
  elsewhere.Run("BEGIN");
  const std::uint64_t other = std::stoull(elsewhere.Run("SELECT pg_current_xact_id()::text"));
  PgSession here(TestDatabaseURL());
  here.Run("BEGIN");
  const std::uint64_t late = std::stoull(here.Run("SELECT pg_current_xact_id()::text"));
  const std::int64_t lateID = std::stoll(here.Run(insert));
  const std::int64_t doneID = std::stoll(Sql(insert));
  auto position = Run(queries().GetEventPosition(ctx(), doneID));
  ASSERT_TRUE(position);
  const repository::EventPosition done{.xid = std::stoull(position->Xid), .id = doneID};
  // Tests beside this one write events too: only this test's rows count.
  const auto ours = [&](const auto& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
      if (row.ID == lateID || row.ID == doneID) {
        ids.push_back(row.ID);
      }
    }
    return ids;
  };

  // From just before the late transaction: the committed event only, and
  // the late one among those running; the other database's is not.
  const EventMark before{.cursor = {.xid = late - 1, .id = 0}, .gaps = {}};
  auto page = Run(events.ListPast(ctx(), before, 10000));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(ours(page->rows), std::vector<std::int64_t>{doneID});
  EXPECT_TRUE(std::binary_search(page->running.begin(), page->running.end(), late));
  EXPECT_FALSE(std::binary_search(page->running.begin(), page->running.end(), other));

  // Past the committed one, remembering the late one: nothing until it commits.
  const EventMark waiting{.cursor = done, .gaps = {{.xid = late, .after = 0}}};
  page = Run(events.ListPast(ctx(), waiting, 10000));
  ASSERT_TRUE(page);
  EXPECT_TRUE(ours(page->rows).empty());
  here.Run("COMMIT");
  page = Run(events.ListPast(ctx(), waiting, 10000));
  ASSERT_TRUE(page);
  EXPECT_EQ(ours(page->rows), std::vector<std::int64_t>{lateID});
  EXPECT_FALSE(std::binary_search(page->running.begin(), page->running.end(), late));

  // A client that waited for it gets it from a mark that has it, once.
  const EventMark taken{.cursor = done, .gaps = {{.xid = late, .after = lateID}}};
  auto missed = Run(events.ListMissed(ctx(), {}, waiting, taken, 424242, false, 10));
  ASSERT_TRUE(missed);
  ASSERT_EQ(missed->size(), 1u);
  EXPECT_EQ((*missed)[0].ID, lateID);
  missed = Run(events.ListMissed(ctx(), {}, taken, taken, 424242, false, 10));
  ASSERT_TRUE(missed);
  EXPECT_TRUE(missed->empty());
  elsewhere.Run("COMMIT");
  Sql("DELETE FROM events WHERE recipients = ARRAY[424242::bigint]");
}

}  // namespace
}  // namespace kestrova::testing
