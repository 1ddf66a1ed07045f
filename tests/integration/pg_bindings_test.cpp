// Positional bindings are checked against names: a parameter record binds only
// to a statement with one $n for each of its fields, and a row record reads
// only a result whose columns are its keys, in its order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/database/statements.hpp"
#include "internal/platform/record.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

struct Point {
  double Longitude = 0;
  double Latitude = 0;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(Point, Longitude, "longitude"),
                      KESTROVA_FIELD(Point, Latitude, "latitude")};
  }
};

constexpr Statement kPoint{"PgBindingsPoint",
                           "SELECT $1::float8 AS longitude, $2::float8 AS latitude", 2};
constexpr Statement kSwappedColumns{"PgBindingsSwappedColumns",
                                    "SELECT $2::float8 AS latitude, $1::float8 AS longitude", 2};
constexpr Statement kMissingColumn{"PgBindingsMissingColumn", "SELECT $1::float8 AS longitude", 1};
constexpr Statement kThreeParams{"PgBindingsThreeParams", "SELECT $1, $2, $3", 3};

template <const Statement& S, class... A>
concept Binds = requires(const A&... args) {
  Bind<S>(args...);
};

// A record binds only where its field count is the statement's highest $n, and
// so do plain values.
static_assert(Binds<kPoint, Point>);
static_assert(!Binds<kThreeParams, Point>);
static_assert(!Binds<kMissingColumn, Point>);
static_assert(Binds<kPoint, double, double>);
static_assert(!Binds<kPoint, double>);
static_assert(!Binds<kPoint, double, double, double>);

// The build counts the $n of the embedded statements: repeated parameters and
// comments do not add to the count.
static_assert(database::statements::kFindRequestsNearby.params == 6);
static_assert(database::statements::kFindRequestsInBounds.params == 5);
static_assert(database::statements::kListRequestTypes.params == 0);

class PgBindingsTest : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    pool_ = Open(URL());
  }

  // Reads the statement's rows into points, through Query (many rows) or
  // QueryRow (one row).
  Result<Point> Read(const Statement& stmt, bool single) {
    const Point sent{13.405, 52.52};
    return Run([&]() -> Task<Result<Point>> {
      auto ctx = Context::Background();
      Params params = stmt.params == 2 ? Bind<kPoint>(sent).params : MakeParams(sent.Longitude);
      Point got;
      if (single) {
        Row row = co_await pool_->QueryRow(*ctx, stmt, std::move(params));
        if (auto s = row.ScanRecord(got); !s) {
          co_return std::unexpected(s.error());
        }
        co_return got;
      }
      auto rows = co_await pool_->Query(*ctx, stmt, std::move(params));
      if (!rows) {
        co_return std::unexpected(rows.error());
      }
      while (rows->Next()) {
        if (auto s = rows->ScanRecord(got); !s) {
          co_return std::unexpected(s.error());
        }
      }
      co_return got;
    }());
  }

  std::shared_ptr<Pool> pool_;
};

TEST_F(PgBindingsTest, RowRecordsReadOnlyTheirOwnColumnsInTheirOrder) {
  struct Case {
    const Statement* stmt;
    std::string_view refusal;  // empty: the point is read
  };
  const Case cases[] = {
      {&kPoint, ""},
      {&kSwappedColumns,
       "pg: the result's columns (latitude, longitude) are not the record's keys "
       "(longitude, latitude)"},
      {&kMissingColumn,
       "pg: the result's columns (longitude) are not the record's keys (longitude, latitude)"},
  };
  for (const auto& c : cases) {
    for (bool single : {false, true}) {
      SCOPED_TRACE(std::string(c.stmt->name) + (single ? " (one row)" : " (rows)"));
      auto got = Read(*c.stmt, single);
      if (c.refusal.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Longitude, 13.405);
        EXPECT_EQ(got->Latitude, 52.52);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.refusal);
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::pg
