// The plain value kinds travel to the server and back unchanged, and the
// three operations report results and errors as the query layer expects.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/platform/pg/errors.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

// Sends values as statement parameters to a PostgreSQL server and compares what comes back, then
// checks command tags, error texts, re-prepared statements and texts that hold a NUL. SetUp opens
// a pool per test, and the helpers RoundTrip and Exec drive it. Both wrap a coroutine in Run and
// hand back a Result, so a test reads the value or the error in ordinary code. Tests that need
// other pool settings open a second pool beside it.
class PgValuesTest : public PgFixture {
 protected:
  void SetUp() override {
    // The base setup has to come first, before Open and URL are used.
    PgFixture::SetUp();
    pool_ = Open(URL());
  }

  // Runs a single-row statement and scans its first column.
  template <class T>
  Result<T> RoundTrip(std::string_view sql, Params params) {
    // The coroutine reaches sql, params and this through the lambda object, a temporary that lives
    // until the end of this return expression. Run therefore has to finish the task inside the
    // expression; a task kept for later would read a dead lambda.
    return Run([&]() -> Task<Result<T>> {
      auto ctx = Context::Background();
      auto row = co_await pool_->QueryRow(*ctx, Statement{"", sql}, std::move(params));
      T out{};
      // QueryRow's result is not tested on its own: Scan is where a failure shows, including the
      // case of no row at all.
      if (auto s = row.Scan(out); !s) {
        co_return std::unexpected(s.error());
      }
      co_return out;
    }());
  }

  // Returns the command tag rather than rows. Passing the same name and text twice is how the
  // tests exercise a prepared statement again.
  Result<CommandTag> Exec(std::string_view name, std::string_view sql, Params params = {}) {
    return Run([&]() -> Task<Result<CommandTag>> {
      auto ctx = Context::Background();
      co_return co_await pool_->Exec(*ctx, Statement{name, sql}, std::move(params));
    }());
  }

  std::shared_ptr<Pool> pool_;
};

TEST_F(PgValuesTest, IntegersRoundTripAtTheirExtremes) {
  // The minimum, -9223372036854775808, has no positive counterpart in 64 bits, so code that parses
  // the digits first and negates afterwards would break on it.
  for (std::int64_t v :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
        std::int64_t{0}, std::int64_t{-1}}) {
    auto got = RoundTrip<std::int64_t>("SELECT $1::int8", MakeParams(v));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, v);
  }
  for (std::int32_t v :
       {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
    auto got = RoundTrip<std::int32_t>("SELECT $1::int4", MakeParams(v));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, v);
  }
  // A value that does not fit the destination is an error, not a wrapped number.
  auto big = RoundTrip<std::int32_t>("SELECT 2147483648::int8", {});
  // 2147483648 is one above the int32 maximum of 2147483647; wrapping would have given
  // -2147483648.
  ASSERT_FALSE(big);
}

TEST_F(PgValuesTest, DoublesRoundTripBitForBitInShortestForm) {
  struct Case {
    double value;
    const char* serverText;
  };
  // The second member is the text PostgreSQL itself prints for the number, with a sign on positive
  // exponents too: 1e300 becomes 1e+300. The list includes 5e-324, the smallest positive double,
  // and both infinities.
  const Case cases[] = {
      {4999.123456789, "4999.123456789"},
      {0.1, "0.1"},
      {-2.5e-300, "-2.5e-300"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    auto got = RoundTrip<double>("SELECT $1::float8", MakeParams(c.value));
    ASSERT_TRUE(got) << got.error().message();
    // Comparing the bit patterns allows no tolerance and, unlike ==, would also tell 0.0 from
    // -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(c.value))
        << c.serverText;
    // Letting the server print the number shows what it really received; the first check alone
    // would miss two errors that cancel out on the way there and back.
    auto text = RoundTrip<std::string>("SELECT $1::float8::text", MakeParams(c.value));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.serverText);
  }
  // NaN is unequal even to itself, so it cannot join the table above and is only tested for being
  // NaN.
  auto nan = RoundTrip<double>("SELECT $1::float8", MakeParams(std::nan("")));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST_F(PgValuesTest, BooleansAndTextsRoundTrip) {
  for (bool v : {true, false}) {
    auto got = RoundTrip<bool>("SELECT $1::bool", MakeParams(v));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
  // These texts would change if something interpreted them: the empty one must not turn into null,
  // NULL must stay a word, {a,b} must not be read as an array, and $1 with its dashes must not be
  // read as SQL.
  for (std::string v : {"", "it's \"quoted\"", "back\\slash \\\\", "Grüße, 日本, 🚲", "NULL",
                        "{a,b}", "line\nbreak\ttab", "$1 -- not a parameter"}) {
    auto got = RoundTrip<std::string>("SELECT $1::text", MakeParams(v));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, v);
  }
}

TEST_F(PgValuesTest, TextListsKeepEveryElementAsPlainText) {
  // The last list collects what is special inside an array literal: commas, quotes, braces,
  // backslashes, the word NULL, empty elements and outer spaces. Left unquoted, "a,b" would arrive
  // as two elements and NULL as a null one. The first list checks that no elements give no rows.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"plain"},
      {"a,b", "c\"d", "{e}", "NULL", "null", "", " spaced ", "back\\slash", "ünï"},
  };
  for (const auto& list : lists) {
    auto got = Run([&]() -> Task<Result<std::vector<std::string>>> {
      auto ctx = Context::Background();
      // unnest turns each element into a row and WITH ORDINALITY numbers the rows from 1. Sorting
      // by that number is needed because SQL promises no row order otherwise.
      auto rows = co_await pool_->Query(
          *ctx,
          Statement{"",
                    "SELECT x, x IS NULL FROM unnest($1::text[]) WITH ORDINALITY t(x, n) "
                    "ORDER BY n"},
          MakeParams(list));
      if (!rows) {
        co_return std::unexpected(rows.error());
      }
      std::vector<std::string> out;
      while (rows->Next()) {
        std::string x;
        // Starts as true so that a scan which leaves it untouched fails the check below.
        bool isNull = true;
        if (auto s = rows->Scan(x, isNull); !s) {
          co_return std::unexpected(s.error());
        }
        // EXPECT and not ASSERT: a fatal assertion contains a plain return, which a coroutine does
        // not allow.
        EXPECT_FALSE(isNull);
        out.push_back(x);
      }
      co_return out;
    }());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, list);
  }
}

TEST_F(PgValuesTest, NullsAreSentAndRefusedByPlainDestinations) {
  Params params;
  params.AddNull();
  // IS NULL makes the server answer with a boolean, so the sent null is checked without having to
  // scan one.
  auto isNull = RoundTrip<bool>("SELECT $1::text IS NULL", params);
  ASSERT_TRUE(isNull);
  EXPECT_TRUE(*isNull);

  auto intoText = RoundTrip<std::string>("SELECT NULL::text", {});
  // A string has no way to show null, so the scan must fail; an empty string would look like a
  // stored value.
  ASSERT_FALSE(intoText);
  EXPECT_EQ(intoText.error().message(), "cannot scan NULL into string");
}

TEST_F(PgValuesTest, SingleRowStatementWithoutRowReportsNoRows) {
  auto got = RoundTrip<std::int64_t>("SELECT 1::int8 WHERE false", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no rows in result set");
  // Callers can test for ErrNoRows by identity and need not compare the message.
  EXPECT_TRUE(got.error().Is(ErrNoRows));
  // Surplus rows are ignored: the first row is read.
  auto first = RoundTrip<std::int64_t>("SELECT * FROM (VALUES (7::int8), (8)) v", {});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);
}

// A set's rows are read in order and end; a set moved from reads as empty
// rather than reading its former result.
TEST_F(PgValuesTest, ARowSetEndsAndOneMovedFromIsEmpty) {
  auto rows = Run([&]() -> Task<Result<Rows>> {
    auto ctx = Context::Background();
    co_return co_await pool_->Query(
        *ctx,
        Statement{"",
                  "SELECT n, CASE WHEN n = 2 THEN NULL ELSE n * 10 END FROM "
                  "generate_series(1, 3) AS n"},
        {});
  }());
  ASSERT_TRUE(rows) << rows.error().message();
  Rows taken = std::move(*rows);
  EXPECT_EQ(rows->Count(), 0);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->At(0).null);

  ASSERT_EQ(taken.Count(), 3);
  ASSERT_EQ(taken.Columns(), 2);
  EXPECT_TRUE(taken.At(0).null);  // before the first row
  for (std::string_view n : {"1", "2", "3"}) {
    ASSERT_TRUE(taken.Next());
    EXPECT_EQ(taken.At(0).text, n);
    EXPECT_EQ(taken.At(1).null, n == "2");
    EXPECT_TRUE(taken.At(2).null);  // past the last column
  }
  EXPECT_FALSE(taken.Next());
  EXPECT_FALSE(taken.Next());
  EXPECT_TRUE(taken.At(0).null);  // past the last row

  rows.value() = std::move(taken);
  EXPECT_EQ(rows->Count(), 3);
  EXPECT_EQ(taken.Count(), 0);
}

struct Pair {
  std::int64_t ID = 0;
  std::string Name;
  // Ties each member to a column name; the list query below selects id and name in this same
  // order.
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(Pair, ID, "id"), KESTROVA_FIELD(Pair, Name, "name")};
  }
};

TEST_F(PgValuesTest, ExecReportsTheTagAndErrorsComeBackUnchanged) {
  // Clears a table left behind by an interrupted run, which would make the CREATE fail.
  ASSERT_TRUE(Exec("", "DROP TABLE IF EXISTS pg_values_pairs"));
  ASSERT_TRUE(Exec("", "CREATE TABLE pg_values_pairs (id int8 PRIMARY KEY, name text NOT NULL)"));

  auto tag = Exec("PgValuesInsertPairs",
                  "INSERT INTO pg_values_pairs VALUES ($1, 'a'), ($1 + 1, 'b'), ($1 + 2, 'c')",
                  MakeParams(std::int64_t{1}));
  ASSERT_TRUE(tag) << tag.error().message();
  // With $1 = 1 the ids are 1, 2 and 3. The tag's last number is the row count; the 0 before it is
  // a fixed part of the INSERT tag.
  EXPECT_EQ(tag->text, "INSERT 0 3");

  // With $1 = 3 the ids would be 3, 4 and 5. Id 3 exists, so the whole statement fails and 4 and 5
  // are not stored either, which is why the list below still has three rows.
  auto duplicate =
      Exec("PgValuesInsertPairs",
           "INSERT INTO pg_values_pairs VALUES ($1, 'a'), ($1 + 1, 'b'), ($1 + 2, 'c')",
           MakeParams(std::int64_t{3}));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(),
            "ERROR: duplicate key value violates unique constraint \"pg_values_pairs_pkey\" "
            "(SQLSTATE 23505)");
  EXPECT_EQ(SqlState(duplicate.error()), "23505");

  // The pool keeps serving after the error, with the same prepared statement.
  auto pairs = Run([&]() -> Task<Result<std::vector<Pair>>> {
    auto ctx = Context::Background();
    auto rows = co_await pool_->Query(
        *ctx, Statement{"PgValuesListPairs", "SELECT id, name FROM pg_values_pairs ORDER BY id"},
        {});
    if (!rows) {
      co_return std::unexpected(rows.error());
    }
    std::vector<Pair> out;
    while (rows->Next()) {
      Pair p;
      if (auto s = rows->ScanRecord(p); !s) {
        co_return std::unexpected(s.error());
      }
      out.push_back(p);
    }
    co_return out;
  }());
  ASSERT_TRUE(pairs) << pairs.error().message();
  // Fatal, because the next lines index element 2.
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[2].ID, 3);
  EXPECT_EQ((*pairs)[2].Name, "c");

  auto update = Exec("", "UPDATE pg_values_pairs SET name = 'z' WHERE id > 100");
  ASSERT_TRUE(update);
  // An update that matches no row is a success with count 0, not an error.
  EXPECT_EQ(update->text, "UPDATE 0");
  ASSERT_TRUE(Exec("", "DROP TABLE pg_values_pairs"));
}

// Statement by statement and pipelined alike.
TEST_F(PgValuesTest, PreparedStatementsSurviveDeallocationAndChangedTables) {
  for (std::string depth : {"1", "8"}) {
    // One connection puts every statement in the same session. With more, DEALLOCATE ALL could run
    // in a session that never prepared the statement, and the test would prove nothing.
    auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=" + depth));
    auto exec = [&](std::string_view name, std::string_view sql) {
      return Run([&]() -> Task<Result<Rows>> {
        auto ctx = Context::Background();
        co_return co_await pool->Query(*ctx, Statement{name, sql}, {});
      }());
    };
    ASSERT_TRUE(exec("", "DROP TABLE IF EXISTS pg_values_shape"));
    ASSERT_TRUE(exec("", "CREATE TABLE pg_values_shape (a int8)"));
    // The star matters: a written-out column list would keep its shape when column b is added.
    const std::string_view selectAll = "SELECT * FROM pg_values_shape";
    ASSERT_TRUE(exec("PgValuesSelectShape", selectAll));

    // The server forgets the statement (26000): it is prepared again.
    ASSERT_TRUE(exec("", "DEALLOCATE ALL"));
    auto again = exec("PgValuesSelectShape", selectAll);
    ASSERT_TRUE(again) << depth << ": " << again.error().message();

    // The table changes shape (0A000, cached plan): prepared afresh, new columns.
    ASSERT_TRUE(exec("", "ALTER TABLE pg_values_shape ADD COLUMN b text"));
    auto reshaped = exec("PgValuesSelectShape", selectAll);
    ASSERT_TRUE(reshaped) << depth << ": " << reshaped.error().message();
    // Columns a and b; a description kept from the first preparation would still say 1.
    EXPECT_EQ(reshaped->Columns(), 2);
    ASSERT_TRUE(exec("", "DROP TABLE pg_values_shape"));
    pool->Close();
  }
}

// A text with a NUL reaches the server whole, so the server refuses it,
// whatever the parameter's type, prepared or not; the connection stays fit.
TEST_F(PgValuesTest, TextWithANulIsRefusedByTheServer) {
  using namespace std::string_literals;
  const std::string refusal =
      "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)";
  struct Case {
    std::string_view name;
    std::string_view sql;
    Params params;
  };
  // The s suffix keeps the NUL: "cut\0here"s has 8 characters, while a plain C string would end
  // after 3. The int8 case is telling, since "1\0" cut at the NUL would pass as a valid 1.
  const Case cases[] = {
      {"PgNulText", "SELECT $1::text", MakeParams("cut\0here"s)},
      {"", "SELECT $1::varchar", MakeParams("cut\0here"s)},
      {"PgNulSecond", "SELECT $1::int8, $2::text", MakeParams(std::int64_t{1}, "\0"s)},
      {"PgNulInt", "SELECT $1::int8", MakeParams("1\0"s)},
      {"", "SELECT $1::timestamptz", MakeParams("2025-01-01\0"s)},
      {"PgNulArray", "SELECT $1::text[]", MakeParams(std::vector<std::string>{"a\0b"s})},
  };
  for (const auto& c : cases) {
    auto tag = Exec(c.name, c.sql, c.params);
    ASSERT_FALSE(tag) << c.sql;
    EXPECT_EQ(tag.error().message(), refusal) << c.sql;
    EXPECT_EQ(SqlState(tag.error()), "22021") << c.sql;
    // Runs after each refusal to show that an ordinary text still gets through.
    auto plain = RoundTrip<std::string>("SELECT $1::text", MakeParams("cut"));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, "cut");
  }
  // Equal counts mean that no connection is still checked out after the failures.
  EXPECT_EQ(pool_->Stat().total, pool_->Stat().idle);
}

// Behind a transaction pooler (unnamed statements) the parameter types cannot
// be read in the session that would run the statement, so the pool refuses a
// text with a NUL itself, with the server's error, before sending anything:
// the missing table would otherwise be the server's answer, as it is with
// prepared statements.
TEST_F(PgValuesTest, UnnamedStatementsRefuseATextWithANulBeforeSending) {
  using namespace std::string_literals;
  auto unnamed = Open(URL(), StatementMode::Unnamed);
  const Statement missing{.name = "PgNulMissing", .text = "SELECT $1::text FROM pg_nul_missing"};
  struct Case {
    std::shared_ptr<Pool> pool;
    std::string_view sqlstate;
  };
  // Both pools get the same statement and parameter, so the SQLSTATE shows who answered: 22021 is
  // the refusal of the NUL, 42P01 the server's undefined table, found while preparing and before a
  // parameter is looked at.
  for (const auto& c : {Case{unnamed, "22021"}, Case{pool_, "42P01"}}) {
    auto tag = Run([&]() -> Task<Result<CommandTag>> {
      auto ctx = Context::Background();
      co_return co_await c.pool->Exec(*ctx, missing, MakeParams("cut\0here"s));
    }());
    ASSERT_FALSE(tag);
    EXPECT_EQ(SqlState(tag.error()), c.sqlstate) << tag.error().message();
  }
  // The early refusal must not keep a connection checked out either.
  EXPECT_EQ(unnamed->Stat().total, unnamed->Stat().idle);
}

}  // namespace
}  // namespace kestrova::pg
