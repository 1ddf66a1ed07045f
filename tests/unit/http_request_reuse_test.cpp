// A connection reuses its request's memory from one request to the next:
// the arena the fields are parsed into, the strings the handlers' copies
// are kept in, the answer's headers. Nothing of one request may show in the
// next.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/request_arena.hpp"
#include "internal/platform/http/request_framing.hpp"
#include "internal/platform/http/response.hpp"

namespace kestrova::http {
namespace {

using Fields = std::vector<Headers::Entry>;

TEST(RequestArena, AlignsGrowsAndReusesItsFirstBlock) {
  RequestArena arena;
  void* first = arena.Allocate(24, 8);
  std::memset(first, 'a', 24);
  std::vector<std::pair<char*, std::size_t>> taken;
  // Odd sizes and alignments, past the first block and into several more.
  for (std::size_t i = 0; i < 200; ++i) {
    const std::size_t align = std::size_t{1} << (i % 5);  // 1 to 16
    const std::size_t size = 1 + (i * 37) % 300;
    auto* p = static_cast<char*>(arena.Allocate(size, align));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << i;
    std::memset(p, static_cast<int>('b' + i % 20), size);
    taken.emplace_back(p, size);
  }
  // No allocation overlaps another: each still holds what was written.
  EXPECT_EQ(std::string(static_cast<char*>(first), 24), std::string(24, 'a'));
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(std::string(taken[i].first, taken[i].second),
              std::string(taken[i].second, static_cast<char>('b' + i % 20)))
        << i;
  }
  // One allocation larger than any block so far gets a block of its own.
  auto* large = static_cast<char*>(arena.Allocate(100000, 16));
  std::memset(large, 'z', 100000);

  arena.Reset();
  EXPECT_EQ(arena.Allocate(24, 8), first) << "the first block serves the next request";
  arena.Free();
  void* fresh = arena.Allocate(24, 8);
  std::memset(fresh, 'c', 24);
}

// The fields of a cleared set are reused; each case is one set of fields
// added after another set was cleared (longer, shorter, more, fewer).
TEST(Headers, ClearedSetsReuseTheirFieldsWithoutShowingThem) {
  struct Case {
    const char* name;
    Fields before;
    Fields after;
  };
  const std::string longValue(300, 'v');
  const std::string tooLong(Headers::kSpareBytes + 1, 'w');
  const std::vector<Case> cases = {
      {"shorter values", {{"Authorization", "Bearer " + longValue}}, {{"Authorization", "x"}}},
      {"fewer fields", {{"A", "1"}, {"B", "2"}, {"C", "3"}}, {{"D", "4"}}},
      {"more fields", {{"A", "1"}}, {{"B", "2"}, {"C", "3"}, {"D", longValue}}},
      {"none after", {{"A", "1"}}, {}},
      {"a value too long to keep", {{"X", tooLong}, {"Y", "y"}}, {{"Z", "z"}, {"Q", longValue}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    for (const auto& [name, value] : c.before) {
      h.Add(name, value);
    }
    h.Clear();
    EXPECT_TRUE(h.Entries().empty());
    EXPECT_EQ(h.Get(c.before.front().first), "");
    for (const auto& [name, value] : c.after) {
      h.Add(name, value);
    }
    EXPECT_EQ(h.Entries(), c.after);
  }
}

TEST(Headers, CopyAssignmentReplacesEveryFieldAndStaysIndependent) {
  Headers from;
  from.Add("content-type", "application/json");
  from.Add("Allow", "GET");
  from.Add("Allow", "PATCH");
  Headers to;
  to.Add("X-Old", "stale");
  to.Add("X-Older", "stale too");
  to.Add("X-Oldest", "and this");
  to.Clear();
  to.Add("X-Present", "replaced");
  to = from;
  EXPECT_EQ(to.Entries(), from.Entries());
  from.Set("Content-Type", "text/plain");
  EXPECT_EQ(to.Get("Content-Type"), "application/json");
  const Headers& self = to;
  to = self;
  EXPECT_EQ(to.Entries(),
            (Fields{{"Content-Type", "application/json"}, {"Allow", "GET"}, {"Allow", "PATCH"}}));
}

// The answer's headers as sent stay what they were when the status was set,
// also when the buffer reused them from a previous answer.
TEST(ResponseBuffer, ReusedHeadersKeepTheSentSnapshot) {
  ResponseBuffer w;
  w.Header().Set("X-First", std::string(200, 'f'));
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(201);
  w.Reset();
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(404);
  w.Header().Set("X-Late", "not sent");
  EXPECT_EQ(w.SentHeaders().Entries(), (Fields{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(w.Status(), 404);
}

// Parses the bytes as the next request's headers.
void parse(RequestFraming& framing, std::string_view bytes) {
  auto space = framing.Prepare();
  ASSERT_GE(space.size(), bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  framing.Commit(bytes.size());
  framing.Begin();
  ASSERT_FALSE(framing.ParseHeader());
}

TEST(RequestFraming, EachRequestSeesOnlyItsOwnTargetAndFields) {
  RequestFraming framing{RequestLimits{}};
  std::string many = "GET /api/v1/requests/123456789?with=a-long-query-string HTTP/1.1\r\n";
  for (int i = 0; i < 80; ++i) {
    many += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'a' + i % 26) + "\r\n";
  }
  many += "Host: example.test\r\n\r\n";
  struct Step {
    std::string bytes;
    std::string target;
    Fields fields;
  };
  const std::vector<Step> steps = {
      {"GET /a HTTP/1.1\r\nhost: h\r\nauthorization: Bearer " + std::string(200, 't') + "\r\n\r\n",
       "/a",
       {{"Host", "h"}, {"Authorization", "Bearer " + std::string(200, 't')}}},
      {"POST /b/c HTTP/1.1\r\nHost: h2\r\nContent-Length: 0\r\n\r\n",
       "/b/c",
       {{"Host", "h2"}, {"Content-Length", "0"}}},
      {many, "/api/v1/requests/123456789?with=a-long-query-string", {}},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "/", {{"Host", "x"}}},
  };
  for (std::size_t round = 0; round < 2; ++round) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.target);
      parse(framing, step.bytes);
      {
        Request request = framing.MakeRequest(Context::Background(), nullptr);
        EXPECT_EQ(request.Target(), step.target);
        if (!step.fields.empty()) {
          EXPECT_EQ(request.Header().Entries(), step.fields);
        } else {
          EXPECT_EQ(request.Header().Entries().size(), 81u);
          EXPECT_EQ(request.Header().Get("X-Field-79"), std::string(40, 'a' + 79 % 26));
          EXPECT_EQ(request.Header().Get("Host"), "example.test");
        }
        framing.Recycle(request);
        EXPECT_EQ(request.Target(), "");
        EXPECT_TRUE(request.Header().Entries().empty());
      }
      // The parser's own copy is gone with End; the arena is used afresh.
      framing.End(round == 0 ? RequestFraming::Memory::Keep : RequestFraming::Memory::Free);
      EXPECT_FALSE(framing.Buffered());
    }
  }
}

}  // namespace
}  // namespace kestrova::http
