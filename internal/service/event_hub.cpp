#include "internal/service/event_hub.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

#include "internal/database/types.hpp"
#include "internal/platform/http/sse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/log/logger.hpp"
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
// The kind of the rows that tell of an account's change, for no client.
constexpr std::string_view kAccountChanged = "account.changed";
// Old events are deleted this often.
constexpr auto kRetentionPeriod = std::chrono::minutes(1);
// After a failed read of the table.
constexpr auto kRetryDelay = std::chrono::milliseconds(500);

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

EventHub::EventHub(asio::any_io_executor executor, repository::EventRepository& events,
                   EventHubOptions options)
    : executor_(std::move(executor)),
      events_(events),
      options_(options),
      registry_(EventRegistryLimits{.maxStreamsPerUser = options.maxStreamsPerUser,
                                    .maxStreams = options.maxStreams,
                                    .replacedHold = options.replacedHold}),
      wake_(executor_) {}

void EventHub::Poke() {
  poked_ = true;
  wake_.cancel();
}

void EventHub::Listening() {
  probeDue_ = true;
  notifyWanted_ = true;
  Poke();
}

void EventHub::Notified() {
  probeSent_.reset();
  if (notificationsMissing_) {
    notificationsMissing_ = false;
    metrics::EventMetrics::Get().NotificationsMissing(false);
    log::Print("Event notifications reach the listening connection again");
  }
  Poke();
}

void EventHub::Changed() {
  if (changePending_.exchange(true, std::memory_order_acq_rel)) {
    return;  // one on its way covers this write too
  }
  asio::post(executor_, [this] {
    changePending_.store(false, std::memory_order_release);
    notifyWanted_ = true;
    Poke();
  });
}

void EventHub::Stop() {
  registry_.Stop();
  asio::post(executor_, [this] {
    running_ = false;
    wake_.cancel();
  });
}

std::size_t EventHub::OpenStreams() const {
  return registry_.Open();
}

EventHub::Registration EventHub::Register(const std::shared_ptr<EventStream>& stream,
                                          std::uint64_t accountChanges) {
  return registry_.Register(stream, accountChanges, Clock::now());
}

void EventHub::Unregister(const std::shared_ptr<EventStream>& stream) {
  registry_.Unregister(stream);
}

std::uint64_t EventHub::AccountChanges() const {
  return registry_.AccountChanges();
}

void EventHub::Refresh(const std::shared_ptr<EventStream>& stream,
                       const database::EventAudienceRow& audience) {
  registry_.Refresh(stream, audience);
}

void EventHub::EndStreamsOf(std::int64_t userID) {
  registry_.EndStreamsOf(userID);
}

Task<Result<database::EventAudienceRow>> EventHub::Audience(Context& ctx, std::int64_t userID) {
  auto audience = co_await events_.GetAudience(ctx, userID);
  if (!audience && audience.error().Is(pg::ErrNoRows)) {
    co_return database::EventAudienceRow{.Active = false, .Moderator = false};
  }
  co_return audience;
}

Task<void> EventHub::accountChanged(std::int64_t userID) {
  if (!registry_.AccountChanging(userID)) {
    co_return;  // no stream here to narrow
  }
  auto audience = co_await Audience(*Context::Background(), userID);
  if (!audience) {
    // Unknown now: the streams end, and their clients resume from their last
    // id on a stream opened with what the account may hear of then.
    registry_.EndStreamsOf(userID);
    co_return;
  }
  registry_.Apply(userID, *audience);
}

Task<Result<bool>> EventHub::deliverSettled() {
  for (;;) {
    auto rows = co_await events_.ListAfter(*Context::Background(), cursor_, kBatch);
    if (!rows) {
      co_return std::unexpected(std::move(rows.error()));
    }
    // Rows come in order, so the settled ones are all in front.
    auto firstUnsettled = std::find_if(rows->begin(), rows->end(),
                                       [](const database::EventRow& row) { return !row.Settled; });
    const bool waiting = firstUnsettled != rows->end();
    std::vector<AddressedEvent> run;
    for (auto row = rows->begin(); row != firstUnsettled;) {
      // Events up to the next account change go out at once; the change is
      // read in between, so that what follows it goes to the streams as the
      // change left them.
      run.clear();
      for (; row != firstUnsettled && row->Kind != kAccountChanged; ++row) {
        run.push_back(
            AddressedEvent{.event = std::make_shared<const EncodedEvent>(EncodeEvent(*row)),
                           .recipients = ParseRecipients(row->Recipients),
                           .toModerators = row->ToModerators});
      }
      if (!run.empty()) {
        registry_.Deliver(run);
        cursor_ = run.back().event->position;
      }
      if (row == firstUnsettled) {
        break;
      }
      for (std::int64_t user : ParseRecipients(row->Recipients)) {
        co_await accountChanged(user);
      }
      cursor_ = ParsePosition(row->Xid, row->ID).value_or(EventPosition{.xid = 0, .id = row->ID});
      registry_.Pass(cursor_);
      ++row;
    }
    if (waiting || rows->size() < static_cast<std::size_t>(kBatch)) {
      co_return waiting;
    }
  }
}

Task<Status> EventHub::Start() {
  // A stream without a last id gets what happens from now on.
  auto end = co_await events_.GetSettledEnd(*Context::Background());
  if (!end && !end.error().Is(pg::ErrNoRows)) {
    co_return std::unexpected(std::move(end.error()));
  }
  if (end) {
    cursor_ = ParsePosition(end->Xid, end->ID).value_or(EventPosition{});
  }
  registry_.Start(cursor_);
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
      (void)co_await events_.DeleteOlderThan(*Context::Background(), age);
      nextRetention = Clock::now() + kRetentionPeriod;
    }
    // The other instances hear of this one's writes once the table has been
    // read here, at most once per fold interval: a lost notification only
    // leaves them to their next read.
    std::optional<Clock::duration> notifyIn;
    if (notifyWanted_) {
      const auto now = Clock::now();
      if (now >= nextNotify_) {
        notifyWanted_ = false;
        nextNotify_ = now + options_.notifyFold;
        if (co_await events_.Notify(*Context::Background()) && probeDue_) {
          probeDue_ = false;
          probeSent_ = Clock::now();
        }
      } else {
        notifyIn = nextNotify_ - now;
      }
    }
    // A probe that has not come back: the listening connection cannot
    // receive notifications, as behind a pooler in transaction mode.
    if (probeSent_) {
      const auto now = Clock::now();
      if (now - *probeSent_ >= options_.probeTimeout) {
        probeSent_.reset();
        if (!notificationsMissing_) {
          notificationsMissing_ = true;
          metrics::EventMetrics::Get().NotificationsMissing(true);
          log::Print(
              "Event notifications do not reach the listening connection (a pooler in "
              "transaction mode?): events of other instances come only with the once-a-second "
              "read; set EVENTS_DATABASE_URL to the database server itself");
        }
      } else {
        const auto left = *probeSent_ + options_.probeTimeout - now;
        notifyIn = notifyIn ? std::min(*notifyIn, left) : left;
      }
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
    wake_.expires_after(notifyIn ? std::min<Clock::duration>(pause, *notifyIn) : pause);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<Result<std::vector<std::shared_ptr<const EncodedEvent>>>> EventHub::CatchUpPage(
    Context& ctx, const EventStream& stream, EventPosition after, EventPosition until) {
  std::vector<std::shared_ptr<const EncodedEvent>> events;
  if (!(after < until)) {
    co_return events;
  }
  auto rows = co_await events_.ListForRecipient(ctx, after, until, stream.UserID(),
                                                stream.Moderator(), kCatchUpPage);
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  events.reserve(rows->size());
  for (const auto& row : *rows) {
    events.push_back(std::make_shared<const EncodedEvent>(EncodeEvent(row)));
  }
  co_return events;
}

Task<Result<bool>> EventHub::TooFarBack(Context& ctx, const EventStream& stream,
                                        EventPosition after, EventPosition until) {
  if (!(after < until)) {
    co_return false;
  }
  co_return co_await events_.HasForRecipientBeyond(ctx, after, until, stream.UserID(),
                                                   stream.Moderator(), options_.maxCatchUp);
}

Task<Result<EventHub::Resume>> EventHub::ResolveLastEventID(Context& ctx, std::int64_t id) {
  if (id == 0) {
    // The position of a stream opened before the first event: everything.
    co_return Resume{.kind = Resume::Kind::From, .from = {}};
  }
  auto position = co_await events_.GetPosition(ctx, id);
  if (position) {
    if (auto parsed = ParsePosition(position->Xid, position->ID)) {
      co_return Resume{.kind = Resume::Kind::From, .from = *parsed};
    }
    co_return Resume{.kind = Resume::Kind::Reset, .from = {}};
  }
  if (!position.error().Is(pg::ErrNoRows)) {
    co_return std::unexpected(std::move(position.error()));
  }
  auto last = co_await events_.GetLastID(ctx);
  if (!last) {
    co_return std::unexpected(std::move(last.error()));
  }
  // Beyond every id taken so far it stands for nothing: live events only.
  // An id taken and gone (deleted as old, or of a transaction that never
  // committed) means the client may have missed events: it refetches.
  co_return Resume{.kind = id > *last ? Resume::Kind::Live : Resume::Kind::Reset, .from = {}};
}

}  // namespace kestrova::service
