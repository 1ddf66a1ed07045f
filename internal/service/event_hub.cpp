#include "internal/service/event_hub.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

#include "internal/database/types.hpp"
#include "internal/platform/http/sse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/metrics/event_metrics.hpp"

namespace kestrova::service {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Rows read at once from the table.
constexpr std::int32_t kBatch = 500;
// While an event waits behind a transaction still running (one that may
// write no event and so sends no notification), the table is read again
// after this, doubling up to the poll interval.
constexpr auto kFirstRecheck = std::chrono::milliseconds(2);
// Old events are deleted this often.
constexpr auto kRetentionPeriod = std::chrono::minutes(1);
// After a failed read of the table.
constexpr auto kRetryDelay = std::chrono::milliseconds(500);

std::string positionXid(EventPosition p) {
  return std::to_string(p.xid);
}

}  // namespace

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

EncodedEvent EncodeEvent(const database::EventRow& row) {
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
  http::AppendServerSentEvent(event.wire, std::to_string(row.ID), row.Kind, data);
  event.created =
      std::chrono::system_clock::time_point(std::chrono::microseconds(row.CreatedMicros));
  return event;
}

EventHub::EventHub(asio::any_io_executor executor, database::Queries& queries,
                   EventHubOptions options)
    : executor_(std::move(executor)), queries_(queries), options_(options), wake_(executor_) {}

void EventHub::Poke() {
  poked_ = true;
  wake_.cancel();
}

void EventHub::Stop() {
  std::vector<std::shared_ptr<EventStream>> open;
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    for (auto& [user, streams] : byUser_) {
      open.insert(open.end(), streams.begin(), streams.end());
    }
  }
  for (auto& stream : open) {
    stream->Close(StreamEnd::Shutdown);
  }
  asio::post(executor_, [this] {
    running_ = false;
    wake_.cancel();
  });
}

std::size_t EventHub::OpenStreams() const {
  MutexLock lock(mutex_);
  return open_;
}

EventHub::Registration EventHub::Register(const std::shared_ptr<EventStream>& stream) {
  std::shared_ptr<EventStream> replaced;
  Registration registration;
  {
    MutexLock lock(mutex_);
    if (stopped_) {
      return registration;
    }
    auto& mine = byUser_[stream->UserID()];
    if (mine.size() >= options_.maxStreamsPerUser && !mine.empty()) {
      // The user's oldest stream makes room.
      replaced = mine.front();
      remove(replaced);
    } else if (open_ >= options_.maxStreams) {
      if (mine.empty()) {
        byUser_.erase(stream->UserID());
      }
      registration.admission = Admission::Full;
      return registration;
    }
    byUser_[stream->UserID()].push_back(stream);
    if (stream->Moderator()) {
      moderators_.insert(stream);
    }
    ++open_;
    metrics::EventMetrics::Get().StreamOpened();
    registration.admission = Admission::Admitted;
    registration.position = position_;
  }
  if (replaced) {
    replaced->Close(StreamEnd::Replaced);
  }
  return registration;
}

void EventHub::Unregister(const std::shared_ptr<EventStream>& stream) {
  MutexLock lock(mutex_);
  remove(stream);
}

void EventHub::CloseUserStreams(std::int64_t userID) {
  std::vector<std::shared_ptr<EventStream>> closing;
  {
    MutexLock lock(mutex_);
    auto user = byUser_.find(userID);
    if (user == byUser_.end()) {
      return;
    }
    closing = user->second;
    for (const auto& stream : closing) {
      remove(stream);
    }
  }
  for (const auto& stream : closing) {
    stream->Close(StreamEnd::AccountClosed);
  }
}

void EventHub::remove(const std::shared_ptr<EventStream>& stream) {
  auto user = byUser_.find(stream->UserID());
  if (user == byUser_.end()) {
    return;
  }
  auto& streams = user->second;
  auto at = std::find(streams.begin(), streams.end(), stream);
  if (at == streams.end()) {
    return;  // replaced earlier
  }
  streams.erase(at);
  if (streams.empty()) {
    byUser_.erase(user);
  }
  moderators_.erase(stream);
  --open_;
  metrics::EventMetrics::Get().StreamClosed();
}

Task<Result<bool>> EventHub::deliverSettled() {
  for (;;) {
    auto rows = co_await queries_.ListEventsAfter(*Context::Background(), positionXid(cursor_),
                                                  cursor_.id, kBatch);
    if (!rows) {
      co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<std::shared_ptr<const EncodedEvent>> batch;
    std::vector<database::EventRow*> settled;
    bool waiting = false;
    for (auto& row : *rows) {
      if (!row.Settled) {
        // Rows come in order, so the settled ones are all in front.
        waiting = true;
        break;
      }
      settled.push_back(&row);
    }
    {
      MutexLock lock(mutex_);
      for (database::EventRow* row : settled) {
        auto event = std::make_shared<const EncodedEvent>(EncodeEvent(*row));
        if (row->ToModerators) {
          for (const auto& stream : moderators_) {
            stream->Push(event);
          }
        }
        for (std::int64_t user : ParseRecipients(row->Recipients)) {
          auto found = byUser_.find(user);
          if (found == byUser_.end()) {
            continue;
          }
          for (const auto& stream : found->second) {
            if (!(row->ToModerators && stream->Moderator())) {
              stream->Push(event);
            }
          }
        }
        position_ = event->position;
        cursor_ = event->position;
      }
    }
    if (waiting || rows->size() < static_cast<std::size_t>(kBatch)) {
      co_return waiting;
    }
  }
}

Task<Status> EventHub::Start() {
  // A stream without a last id gets what happens from now on.
  auto end = co_await queries_.GetSettledEventsEnd(*Context::Background());
  if (!end && !end.error().Is(pg::ErrNoRows)) {
    co_return std::unexpected(std::move(end.error()));
  }
  if (end) {
    cursor_ = ParsePosition(end->Xid, end->ID).value_or(EventPosition{});
  }
  MutexLock lock(mutex_);
  position_ = cursor_;
  co_return Status{};
}

Task<void> EventHub::Run() {
  auto recheck = kFirstRecheck;
  auto nextRetention = Clock::now();
  while (running_) {
    poked_ = false;
    auto waiting = co_await deliverSettled();
    if (Clock::now() >= nextRetention) {
      const double age = std::chrono::duration<double>(options_.retention).count();
      (void)co_await queries_.DeleteEventsBefore(*Context::Background(), age);
      nextRetention = Clock::now() + kRetentionPeriod;
    }
    if (poked_) {
      continue;  // notified while reading
    }
    std::chrono::milliseconds pause = options_.pollInterval;
    if (!waiting) {
      pause = kRetryDelay;
    } else if (*waiting) {
      pause = std::min(recheck, options_.pollInterval);
      recheck = std::min(recheck * 2, options_.pollInterval);
    } else {
      recheck = kFirstRecheck;
    }
    wake_.expires_after(pause);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<Result<std::vector<std::shared_ptr<const EncodedEvent>>>> EventHub::CatchUp(
    Context& ctx, const EventStream& stream, EventPosition after, EventPosition until) {
  std::vector<std::shared_ptr<const EncodedEvent>> events;
  while (after < until) {
    auto rows = co_await queries_.ListEventsForRecipient(
        ctx, positionXid(after), after.id, positionXid(until), until.id, stream.UserID(),
        stream.Moderator(), kBatch);
    if (!rows) {
      co_return std::unexpected(std::move(rows.error()));
    }
    for (const auto& row : *rows) {
      auto event = std::make_shared<const EncodedEvent>(EncodeEvent(row));
      after = event->position;
      events.push_back(std::move(event));
    }
    if (rows->size() < static_cast<std::size_t>(kBatch)) {
      break;
    }
  }
  co_return events;
}

Task<Result<EventHub::Resume>> EventHub::ResolveLastEventID(Context& ctx, std::int64_t id) {
  auto position = co_await queries_.GetEventPosition(ctx, id);
  if (position) {
    if (auto parsed = ParsePosition(position->Xid, position->ID)) {
      co_return Resume{.kind = Resume::Kind::From, .from = *parsed};
    }
    co_return Resume{.kind = Resume::Kind::Reset, .from = {}};
  }
  if (!position.error().Is(pg::ErrNoRows)) {
    co_return std::unexpected(std::move(position.error()));
  }
  auto last = co_await queries_.GetLastEventID(ctx);
  if (!last) {
    co_return std::unexpected(std::move(last.error()));
  }
  // Beyond every id taken so far it stands for nothing: live events only.
  // An id taken and gone (deleted as old, or of a transaction that never
  // committed) means the client may have missed events: it refetches.
  co_return Resume{.kind = id > *last ? Resume::Kind::Live : Resume::Kind::Reset, .from = {}};
}

}  // namespace kestrova::service
