// The statements marked read-only are run again after a lost connection, so
// none of them may change anything: each runs in a session that refuses
// every write.
#include <gtest/gtest.h>

#include "internal/database/statements.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

using ReadOnlyStatements = PgFixture;

TEST_F(ReadOnlyStatements, EveryStatementMarkedReadOnlyRunsWhereWritesAreRefused) {
  // One connection, so that the setting holds for every statement.
  auto pool = Open(URL("&pool_max_conns=1"));
  auto run = [&](const Statement& stmt) {
    return Run([&]() -> Task<Result<Rows>> {
      auto ctx = Context::Background();
      Params nulls;
      for (std::size_t i = 0; i < stmt.params; ++i) {
        nulls.AddNull();
      }
      co_return co_await pool->Query(*ctx, stmt, std::move(nulls));
    }());
  };
  ASSERT_TRUE(run(Statement{.name = "", .text = "SET default_transaction_read_only = on"}));

  // The session does refuse a write.
  auto write = run(database::statements::kCreateRequest);
  ASSERT_FALSE(write);
  EXPECT_EQ(SqlState(write.error()), "25006") << write.error().message();

  int marked = 0;
  for (const Statement* stmt : database::statements::kAll) {
    if (!stmt->readOnly) {
      continue;
    }
    ++marked;
    auto result = run(*stmt);
    EXPECT_TRUE(result) << stmt->name << ": " << result.error().message();
  }
  EXPECT_GT(marked, 0);
}

}  // namespace
}  // namespace kestrova::pg
