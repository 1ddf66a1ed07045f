#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/database/types.hpp"

namespace kestrova::database {
namespace {

constexpr pg::Cell kNull{{}, true};
pg::Cell Text(std::string_view s) {
  return pg::Cell{s, false};
}

template <class T>
std::optional<std::string> ParamOf(const T& v) {
  pg::Params p;
  v.EncodeParam(p);
  EXPECT_EQ(p.size(), 1u);
  return p.at(0);
}

TEST(ValueKindDecodeTest, NullCellsGiveAbsentValuesAndClearOldOnes) {
  NullText text{"old", true};
  NullInt8 int8{5, true};
  NullInt4 int4{5, true};
  NullBool boolean{true, true};
  NullFloat8 float8{1.5, true};
  Numeric numeric{"1", false, InfinityModifier::Finite, true};
  Timestamp timestamp(std::chrono::system_clock::now());
  Inet inet{"::1", true};
  NullRequestStatus request{RequestStatus{"approved"}, true};
  NullResponseStatus response{ResponseStatus{"accepted"}, true};
  ASSERT_TRUE(text.DecodeCell(kNull) && int8.DecodeCell(kNull) && int4.DecodeCell(kNull) &&
              boolean.DecodeCell(kNull) && float8.DecodeCell(kNull) && numeric.DecodeCell(kNull) &&
              timestamp.DecodeCell(kNull) && inet.DecodeCell(kNull) && request.DecodeCell(kNull) &&
              response.DecodeCell(kNull));
  EXPECT_FALSE(text.Valid || int8.Valid || int4.Valid || boolean.Valid || float8.Valid ||
               numeric.Valid || timestamp.Valid || inet.Valid || request.Valid || response.Valid);
  EXPECT_EQ(text.String, "");
  EXPECT_EQ(int8.Int64, 0);
  EXPECT_EQ(numeric.Digits, "");
  EXPECT_EQ(request.RequestStatus.Label, "");
  EXPECT_EQ(response.ResponseStatus.Label, "");
}

TEST(ValueKindDecodeTest, TextCells) {
  NullText text;
  ASSERT_TRUE(text.DecodeCell(Text("")));
  EXPECT_TRUE(text.Valid);
  NullInt8 int8;
  ASSERT_TRUE(int8.DecodeCell(Text("-9223372036854775808")));
  EXPECT_EQ(int8.Int64, std::numeric_limits<std::int64_t>::min());
  NullInt4 int4;
  ASSERT_TRUE(int4.DecodeCell(Text("2147483647")));
  EXPECT_EQ(int4.Int32, 2147483647);
  NullBool boolean;
  ASSERT_TRUE(boolean.DecodeCell(Text("f")));
  EXPECT_TRUE(boolean.Valid);
  EXPECT_FALSE(boolean.Bool);
  NullFloat8 float8;
  ASSERT_TRUE(float8.DecodeCell(Text("-13.404954")));
  EXPECT_EQ(float8.Float64, -13.404954);
  Numeric numeric;
  ASSERT_TRUE(numeric.DecodeCell(Text("NaN")));
  EXPECT_TRUE(numeric.Valid && numeric.NaN);
}

TEST(ValueKindDecodeTest, BadTextFails) {
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"int8", "12a"},
      {"int8", "9223372036854775808"},
      {"int4", "2147483648"},
      {"bool", "yes"},
      {"float8", "1.5x"},
      {"numeric", "1e5"},
      {"numeric", ".5"},
      {"numeric", "05"},
      {"numeric", "1."},
      {"numeric", ""},
      {"numeric", "nan"},
      {"timestamp", "2025-01-31"},
      {"timestamp", "2025-13-01 00:00:00+00"},
      {"timestamp", "2025-02-29 00:00:00+00"},
      {"timestamp", "2025-01-31 24:00:00+00"},
      {"timestamp", "2025-01-31 08:05:09+00 AD"},
      {"timestamp", "2025-01-31 08:05:09.+00"},
      {"timestamp", "2025-01-31 08:05:09.1234567890+00"},
      {"timestamp", "2025-01-31 08:05:09"},
      {"timestamp", "0000-01-01 00:00:00+00 BC"},
      {"timestamp", "Infinity"},
  };
  for (const auto& [kind, text] : bad) {
    const pg::Cell cell = Text(text);
    bool ok = true;
    if (kind == "int8") {
      NullInt8 v;
      ok = v.DecodeCell(cell).has_value();
    } else if (kind == "int4") {
      NullInt4 v;
      ok = v.DecodeCell(cell).has_value();
    } else if (kind == "bool") {
      NullBool v;
      ok = v.DecodeCell(cell).has_value();
    } else if (kind == "float8") {
      NullFloat8 v;
      ok = v.DecodeCell(cell).has_value();
    } else if (kind == "numeric") {
      Numeric v;
      ok = v.DecodeCell(cell).has_value();
    } else {
      Timestamp v;
      ok = v.DecodeCell(cell).has_value();
    }
    EXPECT_FALSE(ok) << kind << " \"" << text << "\"";
  }
}

TEST(ValueKindDecodeTest, ParametersInTextForm) {
  EXPECT_EQ(ParamOf(NullText{}), std::nullopt);
  EXPECT_EQ(ParamOf(NullText{"x", true}), "x");
  EXPECT_EQ(ParamOf(NullInt8{}), std::nullopt);
  EXPECT_EQ(ParamOf(NullInt8{-3, true}), "-3");
  EXPECT_EQ(ParamOf(NullInt4{7, true}), "7");
  EXPECT_EQ(ParamOf(NullBool{false, true}), "false");
  EXPECT_EQ(ParamOf(Inet{"10.0.0.1", true}), "10.0.0.1");
  EXPECT_EQ(ParamOf(Numeric{"4.50", false, InfinityModifier::Finite, true}), "4.50");
  EXPECT_EQ(ParamOf(Numeric{}), std::nullopt);
  EXPECT_EQ(ParamOf(NullRequestStatus{RequestStatus{"approved"}, true}), "approved");
  EXPECT_EQ(ParamOf(NullRequestStatus{RequestStatus{"approved"}, false}), std::nullopt);

  const std::pair<std::string_view, std::string_view> timestamps[] = {
      {"2025-01-31 08:05:09.5+00", "2025-01-31T08:05:09.5Z"},
      {"2025-01-31 10:05:09+02", "2025-01-31T08:05:09Z"},
      {"0044-03-15 12:00:00+00 BC", "0044-03-15T12:00:00Z BC"},
      {"294276-12-31 23:59:59.999999+00", "294276-12-31T23:59:59.999999Z"},
      {"infinity", "infinity"},
      {"-infinity", "-infinity"},
  };
  for (const auto& [cell, want] : timestamps) {
    Timestamp t;
    ASSERT_TRUE(t.DecodeCell(Text(cell))) << cell;
    EXPECT_EQ(ParamOf(t), want);
  }
  EXPECT_EQ(ParamOf(Timestamp{}), std::nullopt);
}

TEST(ValueKindDecodeTest, TimestampFromAndToTimePoint) {
  using namespace std::chrono;
  const auto instant = sys_days{2025y / January / 31} + 8h + 5min + 9s + 500ms + 7ns;
  const Timestamp t(instant);
  EXPECT_TRUE(t.Valid);
  EXPECT_EQ(t.Time(), instant);
  EXPECT_EQ(ParamOf(t), "2025-01-31T08:05:09.500000007Z");

  const auto before1970 = sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms;
  const Timestamp early(before1970);
  EXPECT_EQ(early.Seconds, -1);
  EXPECT_EQ(early.Nanos, 250'000'000);
  EXPECT_EQ(early.Time(), before1970);

  Timestamp infinite;
  ASSERT_TRUE(infinite.DecodeCell(Text("infinity")));
  EXPECT_EQ(infinite.Time(), system_clock::time_point::max());
  Timestamp far;
  ASSERT_TRUE(far.DecodeCell(Text("9999-12-31 00:00:00+00")));
  EXPECT_EQ(far.Time(), system_clock::time_point::max());
}

TEST(StatusScanTest, TakesTextAndBytesOnly) {
  RequestStatus status{"approved"};
  ASSERT_TRUE(status.Scan(std::string("rejected")));
  EXPECT_EQ(status.Label, "rejected");
  ASSERT_TRUE(status.Scan(ScanBytes{"in_progress"}));
  EXPECT_EQ(status.Label, "in_progress");
  ASSERT_TRUE(status.Scan(std::string("not_a_known_label")));
  EXPECT_EQ(status.Label, "not_a_known_label");

  const std::pair<ScanValue, std::string_view> unsupported[] = {
      {std::monostate{}, "<nil>"},
      {std::int64_t{1}, "int64"},
      {1.5, "float64"},
      {true, "bool"},
      {std::chrono::system_clock::time_point{}, "time.Time"},
  };
  for (const auto& [value, type] : unsupported) {
    RequestStatus request{"kept"};
    const auto requestError = request.Scan(value);
    ASSERT_FALSE(requestError);
    EXPECT_EQ(requestError.error().message(),
              "unsupported scan type for RequestStatus: " + std::string(type));
    EXPECT_EQ(request.Label, "kept");

    ResponseStatus response{"kept"};
    const auto responseError = response.Scan(value);
    ASSERT_FALSE(responseError);
    EXPECT_EQ(responseError.error().message(),
              "unsupported scan type for ResponseStatus: " + std::string(type));
  }

  // A non-null status column is required for the plain form.
  RequestStatus plain;
  const auto nullCell = plain.DecodeCell(kNull);
  ASSERT_FALSE(nullCell);
  EXPECT_EQ(nullCell.error().message(), "unsupported scan type for RequestStatus: <nil>");
}

TEST(StatusScanTest, NullableForms) {
  NullRequestStatus request;
  ASSERT_TRUE(request.Scan(std::string("approved")));
  EXPECT_TRUE(request.Valid);
  EXPECT_EQ(request.Value(), "approved");
  ASSERT_TRUE(request.Scan(std::monostate{}));
  EXPECT_FALSE(request.Valid);
  EXPECT_EQ(request.Value(), std::nullopt);

  // A wrong type fails after Valid became true.
  const auto error = request.Scan(std::int64_t{3});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "unsupported scan type for RequestStatus: int64");
  EXPECT_TRUE(request.Valid);

  NullResponseStatus response;
  ASSERT_TRUE(response.DecodeCell(Text("accepted")));
  EXPECT_TRUE(response.Valid);
  EXPECT_EQ(response.ResponseStatus.Label, "accepted");
  EXPECT_EQ(response.Value(), "accepted");
  const auto responseError = response.Scan(true);
  ASSERT_FALSE(responseError);
  EXPECT_EQ(responseError.error().message(), "unsupported scan type for ResponseStatus: bool");
}

}  // namespace
}  // namespace kestrova::database
