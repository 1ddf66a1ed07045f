// A read-only snapshot: its reads agree whatever commits meanwhile, in both
// statement modes (the unnamed one through the pooler when the run has one),
// it writes nothing, and its connection comes back when it ends, or is closed
// when it is dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/platform/pg/errors.hpp"
#include "tests/integration/pg_fixture.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrova::pg {
namespace {

class PgSnapshot : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    testing::Sql("CREATE TABLE " + table_ + " (n int8 NOT NULL)");
    testing::Sql("INSERT INTO " + table_ + " VALUES (1)");
  }
  void TearDown() override {
    PgFixture::TearDown();
    testing::Sql("DROP TABLE IF EXISTS " + table_);
  }

  static Task<Result<std::int64_t>> Count(DBTX& db, const Statement& stmt) {
    auto ctx = Context::Background();
    std::int64_t count = -1;
    auto row = co_await db.QueryRow(*ctx, stmt, {});
    if (Status s = row.Scan(count); !s) {
      co_return std::unexpected(std::move(s.error()));
    }
    co_return count;
  }

  const std::string table_ = "pg_snapshot_rows_" + std::to_string(::getpid());
};

TEST_F(PgSnapshot, ReadsAgreeWhileOthersCommitAndTheConnectionComesBack) {
  const struct {
    const char* name;
    std::string url;
    StatementMode mode;
  } cases[] = {
      {"prepared", URL(), StatementMode::Prepared},
      {"unnamed, as behind a pooler", testing::ServiceDatabaseURL(), StatementMode::Unnamed},
  };
  const std::string countText = "SELECT count(*) FROM " + table_;
  const std::string insertText = "INSERT INTO " + table_ + " VALUES (2)";
  const Statement count{.name = "PgSnapshotCount", .text = countText, .readOnly = true};
  const Statement insert{.name = "", .text = insertText};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sql("TRUNCATE " + table_ + "; INSERT INTO " + table_ + " VALUES (1)");
    auto pool = Open(c.url, c.mode);
    struct Seen {
      std::int64_t first = -1, afterCommit = -1, afterEnd = -1;
      std::string write, nested, ended;
    };
    const Seen seen = Run([&]() -> Task<Seen> {
      auto ctx = Context::Background();
      Seen out;
      auto snapshot = co_await pool->ReadSnapshot(*ctx);
      if (!snapshot) {
        out.write = snapshot.error().message();
        co_return out;
      }
      out.first = (co_await Count(**snapshot, count)).value_or(-1);
      // Committed on another connection while the snapshot is open.
      auto inserted = co_await pool->Exec(*ctx, insert, {});
      out.afterCommit = inserted ? (co_await Count(**snapshot, count)).value_or(-1) : -2;
      auto nested = co_await (*snapshot)->ReadSnapshot(*ctx);
      out.nested = nested ? "" : nested.error().message();
      // Last: a refused statement leaves the transaction aborted.
      auto written = co_await (*snapshot)->Exec(*ctx, insert, {});
      out.write = written ? "" : std::string(SqlState(written.error()));
      co_await (*snapshot)->End(*ctx);
      auto ended = co_await Count(**snapshot, count);
      out.ended = ended ? "" : ended.error().message();
      out.afterEnd = (co_await Count(*pool, count)).value_or(-1);
      co_return out;
    }());
    EXPECT_EQ(seen.first, 1);
    EXPECT_EQ(seen.afterCommit, 1);
    EXPECT_EQ(seen.afterEnd, 2);
    EXPECT_EQ(seen.write, "25006");  // read_only_sql_transaction
    EXPECT_EQ(seen.nested, "pg: a snapshot is already open on this handle");
    EXPECT_EQ(seen.ended, "pg: the snapshot has ended");
    // The snapshot's connection and the insert's, both sound and idle.
    const Pool::Stats stats = pool->Stat();
    EXPECT_EQ(stats.total, 2);
    EXPECT_EQ(stats.idle, 2);
  }
}

TEST_F(PgSnapshot, OneDroppedWithoutEndClosesItsConnection) {
  auto pool = Open(URL());
  auto read = Run([&]() -> Task<Result<std::int64_t>> {
    auto ctx = Context::Background();
    auto snapshot = co_await pool->ReadSnapshot(*ctx);
    if (!snapshot) {
      co_return std::unexpected(std::move(snapshot.error()));
    }
    co_return co_await Count(**snapshot, Statement{.name = "", .text = "SELECT 1::int8"});
  }());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, 1);
  EXPECT_EQ(pool->Stat().total, 0);
  EXPECT_TRUE(Eventually([&] { return Backends() == 0; }));
}

}  // namespace
}  // namespace kestrova::pg
