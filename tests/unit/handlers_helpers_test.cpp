// The one way handlers answer with JSON and read paging and path identifiers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/api/handlers/helpers.hpp"
#include "internal/platform/http/response.hpp"

namespace kestrova::handlers {
namespace {

// Builds a GET request with no server or router behind it, so a test that needs path values sets
// them itself.
http::Request requestFor(std::string target) {
  return http::Request("GET", std::move(target), http::Headers{}, Context::Background());
}

struct PagingCase {
  std::string query;
  std::int32_t limit;
  std::int32_t offset;
};

// A value that is malformed or out of range falls back to the default and is not clamped:
// limit=101 gives 20, not 100. The query is decoded before parsing, so %2B7 is read as +7 and
// accepted, while %205 becomes a 5 with a leading space and is refused. Of repeated parameters the
// first counts.
TEST(ParsePagination, DefaultsAndRanges) {
  const std::vector<PagingCase> cases = {
      {"", 20, 0},
      {"limit=0", 20, 0},
      {"limit=1", 1, 0},
      {"limit=100", 100, 0},
      {"limit=101", 20, 0},
      {"limit=500", 20, 0},
      {"limit=-1", 20, 0},
      {"limit=abc", 20, 0},
      {"limit=%2B7", 7, 0},
      {"limit=3000000000", 20, 0},
      {"limit=%205", 20, 0},
      {"limit=5x", 20, 0},
      {"limit=", 20, 0},
      {"limit=5&limit=9", 5, 0},
      {"offset=-1", 20, 0},
      {"offset=abc", 20, 0},
      {"offset=0", 20, 0},
      {"offset=40", 20, 40},
      {"offset=2147483647", 20, 2147483647},
      {"offset=2147483648", 20, 0},
      {"limit=10&offset=30", 10, 30},
  };
  for (const auto& c : cases) {
    auto r = requestFor("/x?" + c.query);
    const Pagination page = parsePagination(r);
    EXPECT_EQ(page.Limit, c.limit) << c.query;
    EXPECT_EQ(page.Offset, c.offset) << c.query;
  }
}

TEST(ParseInteger, PathIdentifiers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
  };
  // The whole text must be a number, so "1.5" and "1 " fail and are not read as 1. One leading
  // plus is accepted, but not before another sign. The optional result keeps a valid 0 apart from
  // a failure.
  const std::vector<Case> cases = {
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"0x1f", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInteger<std::int64_t>(c.text), c.id) << "'" << c.text << "'";
  }
}

// On failure the helper writes the 400 answer itself, with the message its caller supplied, and
// returns nullopt.
TEST(RequirePathID, AnswersItsOwnMessageWhenInvalid) {
  auto r = requestFor("/requests/abc");
  r.SetPathValue("id", "abc");
  http::ResponseBuffer w;
  EXPECT_EQ(requirePathID(w, r, "id", "invalid request id"), std::nullopt);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"invalid request id\"}\n");

  // Only the syntax is checked, so a negative identifier passes. Success leaves the response
  // untouched for the handler to fill.
  r.SetPathValue("response_id", "-3");
  http::ResponseBuffer ok;
  EXPECT_EQ(requirePathID(ok, r, "response_id", "invalid response id"), -3);
  EXPECT_EQ(ok.Body(), "");
}

TEST(RespondJSON, WritesOneValueAndALineFeed) {
  http::ResponseBuffer w;
  w.Header().Set("Content-Type", "text/html");
  respondJSON(w, 201, json::Object{{"status", "a<b&c>"}, {"id", std::int64_t{7}}});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{\"id\":7,\"status\":\"a\\u003cb\\u0026c\\u003e\"}\n");
}

TEST(RespondJSON, EmptyListIsAnArray) {
  http::ResponseBuffer w;
  respondJSON(w, 200, std::vector<std::int64_t>{});
  EXPECT_EQ(w.Body(), "[]\n");
}

// JSON has no form for NaN. The answer holds neither the requested 200 nor the 1.0 that precedes
// the NaN, so a failed encoding leaves no partial output behind.
TEST(RespondJSON, UnencodableValueAnswersPlainText500) {
  http::ResponseBuffer w;
  respondJSON(w, 200, std::vector<double>{1.0, std::nan("")});
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), "failed to encode response\n");
}

TEST(RespondError, EnvelopeAlsoForAnEmptyMessage) {
  http::ResponseBuffer w;
  respondError(w, 404, "user not found");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{\"error\":\"user not found\"}\n");

  http::ResponseBuffer empty;
  respondError(empty, 400, "");
  EXPECT_EQ(empty.Body(), "{\"error\":\"\"}\n");
}

// Nothing attaches a user to this request, so the helper answers 401 itself and returns nullopt.
TEST(RequireUserID, MissingCallerAnswers401) {
  auto r = requestFor("/users/me");
  http::ResponseBuffer w;
  EXPECT_EQ(requireUserID(w, r), std::nullopt);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.Body(), "{\"error\":\"unauthorized\"}\n");
}

}  // namespace
}  // namespace kestrova::handlers
