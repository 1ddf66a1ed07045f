// The pieces of the event streams that need no database: the event text
// format, Last-Event-ID, recipients, and a stream's bounded queue.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "internal/api/handlers/events.hpp"
#include "internal/platform/http/sse.hpp"
#include "internal/service/event_hub.hpp"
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

TEST(ServerSentEvents, OnlyADecimalIdInRangeCountsAsALastEventID) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"0", 0},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(handlers::parseLastEventID(text), want) << text;
  }
}

TEST(ServerSentEvents, EventRowsBecomeIdsKindsAndStatesOnly) {
  database::EventRow row;
  row.ID = 12;
  row.Xid = "800";
  row.Kind = "response.created";
  row.RequestID = 5;
  row.ResponseID = {.Int64 = 9, .Valid = true};
  service::EncodedEvent event = service::EncodeEvent(row);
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
