// The pieces of the event streams that need no database: the event text
// format, the ids streams give (and take back in Last-Event-ID), recipients, and a stream's bounded
// queue.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "internal/api/handlers/events.hpp"
#include "internal/platform/http/sse.hpp"
#include "internal/service/event_hub.hpp"
#include "internal/service/event_mark.hpp"
#include "internal/service/event_stream.hpp"

namespace kestrova {
namespace {

TEST(ServerSentEvents, FieldsEndInABlankLineAndNoValueBreaksALine) {
  struct Case {
    std::string id, event, data, want;
  };
  const Case cases[] = {
      {"7", "request.status", "{\"request_id\":1}",
       "id: 7\nevent: request.status\ndata: {\"request_id\":1}\n\n"},
      {"", "reset", "{}", "event: reset\ndata: {}\n\n"},
      {"1", "x", "a\nb\r\nc\rd", "id: 1\nevent: x\ndata: a\ndata: b\ndata: c\ndata: d\n\n"},
      {"1\n2", "x\ny", "", "id: 12\nevent: xy\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    http::AppendServerSentEvent(out, c.id, c.event, c.data);
    EXPECT_EQ(out, c.want);
  }
  std::string other;
  http::AppendServerSentComment(other, "keep-alive");
  http::AppendServerSentRetry(other, std::chrono::milliseconds(3000));
  EXPECT_EQ(other, ": keep-alive\n\nretry: 3000\n\n");
}

TEST(EventIDs, OnlyWellFormedIdsCountAsALastEventID) {
  using Gap = service::ClientEventID::Gap;
  struct Case {
    std::string_view text;
    bool valid;
    std::int64_t cursorID = 0;
    std::vector<std::pair<std::uint64_t, std::int64_t>> gaps = {};
  };
  const Case cases[] = {
      {"42", true, 42},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"7@42", true, 42},
      {"42.3.17:40", true, 42, {{3, 0}, {17, 40}}},
      {"7@42.3:8", true, 42, {{3, 8}}},
      {"42.1.2.3.4", false},  // more than the three allowed
      {"", false},
      {"-1", false},
      {"+1", false},
      {" 1", false},
      {"1 ", false},
      {"0x1", false},
      {"9223372036854775808", false},
      {"42.", false},
      {"42.0", false},  // a transaction is below its cursor
      {"42..3", false},
      {"42.3:", false},
      {"42.3:x", false},
      {"@42", false},
      {"7@", false},
  };
  for (const Case& c : cases) {
    auto id = service::ParseEventID(c.text, 3);
    ASSERT_EQ(id.has_value(), c.valid) << c.text;
    if (!id) {
      continue;
    }
    EXPECT_EQ(id->cursorID, c.cursorID) << c.text;
    std::vector<std::pair<std::uint64_t, std::int64_t>> gaps;
    for (const Gap& gap : id->gaps) {
      gaps.emplace_back(gap.distance, gap.after);
    }
    EXPECT_EQ(gaps, c.gaps) << c.text;
  }
}

TEST(EventIDs, AMarkComesBackFromTheIdItWasGiven) {
  using service::EventMark;
  const EventMark marks[] = {
      {.cursor = {.xid = 900, .id = 42}, .gaps = {}},
      {.cursor = {.xid = 900, .id = 42},
       .gaps = {{.xid = 100, .after = 0}, {.xid = 897, .after = 40}}},
  };
  for (const EventMark& mark : marks) {
    for (std::int64_t own : {std::int64_t{42}, std::int64_t{7}}) {
      const std::string text = service::FormatEventID(own, mark);
      auto id = service::ParseEventID(text, 8);
      ASSERT_TRUE(id) << text;
      EXPECT_EQ(service::MarkOf(*id, mark.cursor.xid), mark) << text;
    }
  }
  // Ids clients already hold are the plain event id.
  EXPECT_EQ(service::FormatEventID(42, marks[0]), "42");
  EXPECT_EQ(service::FormatEventID(7, marks[1]), "7@42.800.3:40");
  // A transaction named twice, or at or below xid 0, stands for no mark.
  EXPECT_FALSE(service::MarkOf(*service::ParseEventID("42.3.3", 8), 900));
  EXPECT_FALSE(service::MarkOf(*service::ParseEventID("42.900", 8), 900));
}

TEST(EventIDs, ACatchUpLeavesTheClientWhereBothMarksHadBeen) {
  using service::EventMark;
  // The client came from a mark that waited for 100 and 300; the hub's mark
  // has seen 100 up to id 5, still waits for 300 and for 700 beyond the
  // client's cursor.
  const EventMark from{.cursor = {.xid = 500, .id = 50},
                       .gaps = {{.xid = 100, .after = 0}, {.xid = 300, .after = 0}}};
  const EventMark until{
      .cursor = {.xid = 900, .id = 90},
      .gaps = {{.xid = 100, .after = 5}, {.xid = 300, .after = 0}, {.xid = 700, .after = 0}}};
  struct Case {
    service::EventPosition upTo;
    EventMark want;
  };
  const Case cases[] = {
      // Below the client's cursor: only 100's events up to there are had.
      {{.xid = 100, .id = 3},
       {.cursor = from.cursor, .gaps = {{.xid = 100, .after = 3}, {.xid = 300, .after = 0}}}},
      {{.xid = 100, .id = 5},
       {.cursor = from.cursor, .gaps = {{.xid = 100, .after = 5}, {.xid = 300, .after = 0}}}},
      // Past it: what the hub still waits for stays, up to the event.
      {{.xid = 600, .id = 60},
       {.cursor = {.xid = 600, .id = 60},
        .gaps = {{.xid = 100, .after = 5}, {.xid = 300, .after = 0}}}},
      {until.cursor, until},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::MergeMarks(from, until, c.upTo), c.want) << c.upTo.xid << "/" << c.upTo.id;
  }
  // What a mark has seen.
  EXPECT_TRUE(until.Seen({.xid = 100, .id = 5}));
  EXPECT_FALSE(until.Seen({.xid = 100, .id = 6}));
  EXPECT_TRUE(until.Seen({.xid = 200, .id = 1000}));
  EXPECT_FALSE(until.Seen({.xid = 700, .id = 1}));
  EXPECT_TRUE(until.Seen({.xid = 900, .id = 90}));
  EXPECT_FALSE(until.Seen({.xid = 900, .id = 91}));
}

TEST(ServerSentEvents, EventRowsBecomeIdsKindsAndStatesOnly) {
  database::EventRow row;
  row.ID = 12;
  row.Xid = "800";
  row.Kind = "response.created";
  row.RequestID = 5;
  row.ResponseID = {.Int64 = 9, .Valid = true};
  service::EncodedEvent event = service::EncodeEvent(row, "12");
  EXPECT_EQ(event.wire,
            "id: 12\nevent: response.created\ndata: {\"request_id\":5,\"response_id\":9}\n\n");
  EXPECT_EQ(event.position, (service::EventPosition{.xid = 800, .id = 12}));
  EXPECT_EQ(service::ParseRecipients("3,17,x,4"), (std::vector<std::int64_t>{3, 17, 4}));
  EXPECT_EQ(service::ParseRecipients(""), std::vector<std::int64_t>{});
  EXPECT_FALSE(service::ParsePosition("80a", 1));
}

std::shared_ptr<const service::EncodedEvent> eventOf(std::int64_t id, std::size_t bytes) {
  auto event = std::make_shared<service::EncodedEvent>();
  event->position = {.xid = 1, .id = id};
  event->wire.assign(bytes, 'x');
  return event;
}

TEST(EventStreamQueue, AClientThatFallsBehindLosesItsStreamNotItsEvents) {
  boost::asio::io_context io;
  auto stream = std::make_shared<service::EventStream>(io.get_executor(), 1, false, 100);
  stream->Push(eventOf(1, 60));
  stream->Push(eventOf(2, 40));
  auto taken = stream->Take();
  EXPECT_EQ(taken.events.size(), 2u);
  EXPECT_EQ(taken.end, service::StreamEnd::Open);

  // Once taken, the room is back; past the bound the stream ends, and what it
  // held is dropped (the client resumes from its last id).
  stream->Push(eventOf(3, 60));
  stream->Push(eventOf(4, 41));
  taken = stream->Take();
  EXPECT_TRUE(taken.events.empty());
  EXPECT_EQ(taken.end, service::StreamEnd::Overflow);
  // The first reason stays.
  stream->Close(service::StreamEnd::Shutdown);
  stream->Push(eventOf(5, 1));
  taken = stream->Take();
  EXPECT_TRUE(taken.events.empty());
  EXPECT_EQ(taken.end, service::StreamEnd::Overflow);
  io.run();  // the wake-ups posted meanwhile
}

}  // namespace
}  // namespace kestrova
