#include "internal/service/event_hub.hpp"

#include "internal/service/event_hub_loop.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/database/types.hpp"
#include "internal/platform/http/sse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/log/logger.hpp"

namespace kestrova::service {

namespace asio = boost::asio;

std::optional<EventPosition> ParsePosition(std::string_view xid, std::int64_t id) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(xid.data(), xid.data() + xid.size(), value);
  if (ec != std::errc() || end != xid.data() + xid.size()) {
    return std::nullopt;
  }
  return EventPosition{.xid = value, .id = id};
}

std::vector<std::int64_t> ParseRecipients(std::string_view text) {
  std::vector<std::int64_t> ids;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (ec == std::errc() && end == item.data() + item.size()) {
      ids.push_back(id);
    }
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return ids;
}

EncodedEvent EncodeEvent(const database::EventRow& row, std::string_view id) {
  // Only ids and states: the details come from the routes that check access.
  std::string data;
  json::Writer w(data);
  w.BeginObject();
  w.Key("request_id");
  w.Int(row.RequestID);
  if (row.ResponseID.Valid) {
    w.Key("response_id");
    w.Int(row.ResponseID.Int64);
  }
  if (row.Status.Valid) {
    w.Key("status");
    w.String(row.Status.String);
  }
  w.EndObject();
  EncodedEvent event;
  event.position = ParsePosition(row.Xid, row.ID).value_or(EventPosition{.xid = 0, .id = row.ID});
  http::AppendServerSentEvent(event.wire, id, row.Kind, data);
  event.created =
      std::chrono::system_clock::time_point(std::chrono::microseconds(row.CreatedMicros));
  return event;
}

template class BasicEventHub<repository::EventRepository, std::chrono::steady_clock>;

}  // namespace kestrova::service
