// Failing statements: the database's own error comes back unchanged, a
// cancelled context ends the call, and the pool keeps serving afterwards.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/pg/errors.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

// Provokes failures on purpose: broken constraints, a bad limit, contexts cancelled before and
// during a statement, and a thousand failed calls in a row. The tests check which error comes back
// and that the pool still answers afterwards. For the cancellation of a running statement, RowLock
// blocks a row from outside the pool, and pg_stat_activity shows when the statement starts and
// stops waiting.
class FailingStatements : public DbTest {
 protected:
  // Fills in the texts and breaks only the reference to the request type, so with a real requester
  // the insert fails on that foreign key (23503).
  database::CreateRequestParams Dangling(std::int64_t requester) {
    database::CreateRequestParams params;
    params.RequesterID = requester;
    params.RequestTypeID = -1;  // no such type
    params.Title = "t";
    params.Description = "d";
    params.Address = "a";
    return params;
  }
};

TEST_F(FailingStatements, ConstraintViolationsSurfaceAsTheDatabaseSaysThem) {
  auto user = CreateUser();
  database::CreateUserParams twin;
  twin.Email = user.Email;
  twin.PasswordHash = "h";
  twin.FirstName = "T";
  twin.LastName = "W";
  auto duplicate = Run(queries().CreateUser(ctx(), twin));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(pg::SqlState(duplicate.error()), "23505");
  EXPECT_FALSE(duplicate.error().Is(pg::ErrNoRows));
  // The server's message parts travel as fields beside the text.
  const DatabaseError* server = duplicate.error().database();
  // Fatal, because the following lines read through the pointer.
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->severity, "ERROR");
  EXPECT_EQ(server->primary,
            "duplicate key value violates unique constraint \"users_email_live_key\"");
  // Only the start is compared, since the rest of the detail depends on the key's value.
  EXPECT_TRUE(server->detail.starts_with("Key (")) << server->detail;
  EXPECT_EQ(server->hint, "");
  // The full message is put together from severity, primary text and SQLSTATE, in this order.
  EXPECT_EQ(duplicate.error().message(),
            "ERROR: duplicate key value violates unique constraint \"users_email_live_key\" "
            "(SQLSTATE 23505)");

  auto dangling = Run(queries().CreateRequest(ctx(), Dangling(user.ID)));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(pg::SqlState(dangling.error()), "23503");

  // A list statement that fails gives no list.
  auto negative = Run(queries().GetRequestsByRequester(ctx(), {user.ID, -1, 0}));
  ASSERT_FALSE(negative);
  // 2201W is PostgreSQL's code for an invalid row count in LIMIT, here the -1.
  EXPECT_EQ(pg::SqlState(negative.error()), "2201W");

  // An exec statement that fails reports it: a moderator that is no user.
  auto request = CreateRequest(user.ID, CreateRequestType(), 9.0, 9.0);
  database::NullInt8 nobody;
  nobody.Int64 = -1;
  // Without Valid the moderator would be null, and a foreign key does not check nulls.
  nobody.Valid = true;
  auto approve = Run(queries().ApproveRequest(ctx(), {request.ID, nobody, {}}));
  ASSERT_FALSE(approve);
  EXPECT_EQ(pg::SqlState(approve.error()), "23503");
}

TEST_F(FailingStatements, CancelledContextEndsTheCall) {
  auto user = CreateUser();
  auto cancelled = Context::Background();
  cancelled->Cancel();
  auto row = Run(queries().GetUserByID(*cancelled, user.ID));
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(pg::ErrCanceled)) << row.error().message();
  // A list and an exec statement follow the single row, so each of the three kinds of call meets
  // the cancelled context.
  auto list = Run(queries().GetUserRoles(*cancelled, user.ID));
  ASSERT_FALSE(list);
  auto exec = Run(queries().UpdateLastLogin(*cancelled, user.ID));
  ASSERT_FALSE(exec);
}

// Holds a row lock on a private connection, so a statement of the pool waits on it.
class RowLock {
 public:
  explicit RowLock(const std::string& lockSQL)
      : conn_(PQconnectdb(TestDatabaseURL().c_str()), &PQfinish) {
    // A row lock lasts as long as its transaction. Without BEGIN it would be released as soon as
    // the SELECT ended.
    Exec("BEGIN");
    Exec(lockSQL);
  }
  // The destructor body runs before the members are destroyed, so the rollback still has an open
  // connection; PQfinish closes it afterwards.
  ~RowLock() { Exec("ROLLBACK"); }
  int Pid() const { return PQbackendPID(conn_.get()); }

 private:
  void Exec(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), &PQclear);
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

TEST_F(FailingStatements, CancellingARunningStatementStopsItOnTheServer) {
  auto user = CreateUser();
  auto request = CreateRequest(user.ID, CreateRequestType(), 9.0, 9.0);
  const std::string id = std::to_string(request.ID);
  auto cancellable = Context::Background();
  {
    RowLock lock("SELECT id FROM requests WHERE id = " + id + " FOR UPDATE");
    // Starts the update on the pool's io context and returns at once, leaving this thread free to
    // watch the lock. The context is declared outside the block, so it outlives the call.
    auto pending = boost::asio::co_spawn(
        TestPool::Get().io(), queries().ApproveRequest(*cancellable, {request.ID, {}, {}}),
        boost::asio::use_future);

    // Wait, bounded, until the update is blocked behind the lock.
    const std::string blocked = "SELECT count(*) FROM pg_stat_activity WHERE " +
                                std::to_string(lock.Pid()) + " = ANY(pg_blocking_pids(pid))";
    bool waiting = false;
    // At most 200 pauses of 25 ms, about 5 seconds plus the time of the queries.
    for (int i = 0; i < 200 && !waiting; ++i) {
      waiting = Sql(blocked) != "0";
      if (!waiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    ASSERT_TRUE(waiting) << "the update never waited on the lock";

    // Cancelled only once the wait is confirmed; earlier, the update might not have reached the
    // server yet.
    cancellable->Cancel();
    // Waiting with a limit turns a call that never ends into a failure, where get() alone would
    // hang.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto status = pending.get();
    EXPECT_FALSE(status) << "a cancelled update reported success";

    // The server ends the statement while the lock is still held.
    bool stopped = false;
    // The lock is still held, so a count of 0 means that the statement gave up, not that it got
    // the row.
    for (int i = 0; i < 200 && !stopped; ++i) {
      stopped = Sql(blocked) == "0";
      if (!stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    ASSERT_TRUE(stopped) << "the cancelled statement kept running on the server";
  }
  // The lock is gone and the update never happened.
  EXPECT_EQ(Sql("SELECT status FROM requests WHERE id = " + id), "pending_moderation");
  auto again = Run(queries().GetRequestByID(ctx(), request.ID));
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(FailingStatements, PoolStillServesAfterAThousandFailures) {
  auto user = CreateUser();
  const auto dangling = Dangling(user.ID);
  auto failures = Run([&]() -> Task<int> {
    int failed = 0;
    for (int i = 0; i < 1000; ++i) {
      // Hits i = 3, 7, up to 999: 250 cancelled calls beside 750 broken foreign keys.
      if (i % 4 == 3) {
        // Every fourth one is cancelled before it starts.
        auto cancelled = Context::Background();
        cancelled->Cancel();
        auto r = co_await queries().GetUserByID(*cancelled, user.ID);
        failed += r ? 0 : 1;
      } else {
        auto r = co_await queries().CreateRequest(ctx(), dangling);
        // Only the expected SQLSTATE counts, so any other failure would pull the total below 1000.
        failed += (!r && pg::SqlState(r.error()) == "23503") ? 1 : 0;
      }
    }
    co_return failed;
  }());
  EXPECT_EQ(failures, 1000);

  auto row = Run(queries().GetUserByID(ctx(), user.ID));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Email, user.Email);
  auto stats = TestPool::Get().pool().Stat();
  // After the failures no caller may be left queuing for a connection.
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_LE(stats.total, 25);
}

}  // namespace
}  // namespace kestrova::testing
