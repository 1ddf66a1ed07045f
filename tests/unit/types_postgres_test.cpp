// The value kinds against the server's own text forms: what PostgreSQL writes
// they read, and what they write PostgreSQL reads back unchanged.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "internal/database/types.hpp"
#include "tests/support/support.hpp"

namespace kestrova::database {
namespace {

// All tests share one connection, opened once for the suite, so a session setting changed by one
// test stays in force for the next unless it is put back.
class ValueKindPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string url = testing::TestDatabaseURL();
    conn_ = PQconnectdb(url.c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    // The session settings the pool uses.
    Exec("SET TimeZone = 'UTC'");
    // Timestamps are decoded from text, and DateStyle decides how the server writes them.
    Exec("SET DateStyle = 'ISO'");
  }
  static void TearDownTestSuite() {
    PQfinish(conn_);
    conn_ = nullptr;
  }

  // For statements that return no rows: a SELECT ends with PGRES_TUPLES_OK and would fail here.
  // The assertion leaves only this function, so the caller carries on after a failure.
  static void Exec(const char* sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_, sql), PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
  }

  // Runs a one-parameter, one-column statement and decodes the cell into T.
  template <class T>
  static T RoundTrip(const char* sql, const pg::Params& params) {
    // A null pointer is how libpq receives SQL NULL. The other pointers refer to strings inside
    // params, which must outlive the call.
    const char* values[1] = {params.at(0) ? params.at(0)->c_str() : nullptr};
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(conn_, sql, 1, nullptr, values, nullptr, nullptr, 0), PQclear);
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
    T out;
    // A fatal assertion cannot be used in a function that returns a value, so a failed statement
    // returns a default T before any cell is read.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      return out;
    }
    // The view points into memory owned by r, so it is valid only until this function returns. The
    // statement must yield a row, since row 0 is read without checking the count.
    const pg::Cell cell{std::string_view(PQgetvalue(r.get(), 0, 0),
                                         static_cast<std::size_t>(PQgetlength(r.get(), 0, 0))),
                        PQgetisnull(r.get(), 0, 0) != 0};
    const auto status = out.DecodeCell(cell);
    EXPECT_TRUE(status.has_value()) << cell.text << ": " << status.error().message();
    return out;
  }

  // Sends a value out through EncodeParam and reads it back through DecodeCell. The SQL should
  // cast $1 to the matching column type, so that the server parses the text and writes it in its
  // own form.
  template <class T>
  static T Echo(const char* sql, const T& value) {
    pg::Params p;
    value.EncodeParam(p);
    return RoundTrip<T>(sql, p);
  }

  static PGconn* conn_;
};

PGconn* ValueKindPostgresTest::conn_ = nullptr;

TEST_F(ValueKindPostgresTest, TimestampsSurviveTheServer) {
  using namespace std::chrono;
  struct Case {
    std::string_view name;
    Timestamp value;
  };
  Timestamp bc;
  bc.Valid = true;
  bc.Seconds = -63'745'142'400;  // 0051-01-01T00:00:00Z BC (astronomical year -50)
  Timestamp far;
  far.Valid = true;
  // Far past what 64 bits of nanoseconds since 1970 can hold, about 9.2 billion seconds. Even as
  // microseconds this value would overflow, so seconds and fraction have to stay apart.
  far.Seconds = 9'224'318'015'999;  // 294276-12-31T23:59:59Z
  far.Nanos = 999'999'000;
  Timestamp infinite;
  infinite.Valid = true;
  infinite.Infinity = InfinityModifier::Infinity;
  Timestamp negativeInfinite = infinite;
  negativeInfinite.Infinity = InfinityModifier::NegativeInfinity;
  // The clock is cut to microseconds because timestamptz stores no finer; leftover nanoseconds
  // would not come back equal.
  const Case cases[] = {
      {"now, to the microsecond", Timestamp(time_point_cast<microseconds>(system_clock::now()))},
      {"before 1970", Timestamp(sys_days{1901y / February / 3} + 4h + 500ms)},
      {"beyond the nanosecond clock", far},
      {"before the common era", bc},
      {"infinity", infinite},
      {"minus infinity", negativeInfinite},
      {"null", Timestamp{}},
  };
  // Seconds and Nanos are compared for null and infinite values too, so decoding those must leave
  // both fields as they were in the value sent.
  for (const auto& c : cases) {
    const Timestamp back = Echo("SELECT $1::timestamptz", c.value);
    EXPECT_EQ(back.Valid, c.value.Valid) << c.name;
    EXPECT_EQ(back.Infinity, c.value.Infinity) << c.name;
    EXPECT_EQ(back.Seconds, c.value.Seconds) << c.name;
    EXPECT_EQ(back.Nanos, c.value.Nanos) << c.name;
  }
}

TEST_F(ValueKindPostgresTest, ServerTextForms) {
  // RoundTrip always binds one parameter, so these queries use it up in a WHERE clause. Null makes
  // the condition true and gives one row; any other value would give none.
  pg::Params none;
  none.AddNull();
  EXPECT_EQ(
      json::Encode(RoundTrip<Numeric>("SELECT 4.50::numeric WHERE $1::text IS NULL", none)).value(),
      "4.50");
  EXPECT_EQ(json::Encode(RoundTrip<Numeric>("SELECT 'NaN'::numeric WHERE $1::text IS NULL", none))
                .value(),
            R"("NaN")");
  EXPECT_EQ(
      json::Encode(RoundTrip<Numeric>("SELECT '-Infinity'::numeric WHERE $1::text IS NULL", none))
          .value(),
      R"("-Infinity")");
  // The column scale of 5 pads the result, so 1e-3 comes back as 0.00100 and the zeros must
  // survive.
  EXPECT_EQ(
      json::Encode(RoundTrip<Numeric>("SELECT 1e-3::numeric(6,5) WHERE $1::text IS NULL", none))
          .value(),
      "0.00100");
  // The smallest positive double: it compares equal only if neither side rounds it to zero.
  EXPECT_EQ(RoundTrip<NullFloat8>("SELECT 5e-324::float8 WHERE $1::text IS NULL", none).Float64,
            5e-324);
  EXPECT_EQ(RoundTrip<NullBool>("SELECT true WHERE $1::text IS NULL", none).Bool, true);
  EXPECT_EQ(RoundTrip<Inet>("SELECT '2001:db8::1/64'::inet WHERE $1::text IS NULL", none).Text,
            "2001:db8::1/64");
  EXPECT_EQ(Echo("SELECT $1::inet", Inet{"192.0.2.7", true}).Text, "192.0.2.7");
  EXPECT_EQ(
      Echo("SELECT $1::numeric", Numeric{"-12.3400", false, InfinityModifier::Finite, true}).Digits,
      "-12.3400");

  // A timestamp with an offset of hours, minutes and seconds.
  Exec("SET TimeZone = 'Asia/Kolkata'");
  // In this zone the server writes 05:30:00+05:30; taking the offset away gives midnight UTC,
  // which is 1735689600.
  const Timestamp india = RoundTrip<Timestamp>(
      "SELECT '2025-01-01 00:00:00Z'::timestamptz WHERE $1::text IS NULL", none);
  // Restores the suite's zone on the shared connection before the result is checked.
  Exec("SET TimeZone = 'UTC'");
  EXPECT_EQ(india.Seconds, 1'735'689'600);
}

}  // namespace
}  // namespace kestrova::database
