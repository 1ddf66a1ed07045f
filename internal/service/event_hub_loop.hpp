// The hub's members, for each store and clock it is built with: the
// service's (event_hub.cpp) and the tests' twins in memory.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/platform/log/logger.hpp"
#include "internal/service/event_hub.hpp"

namespace kestrova::service {

namespace event_hub_detail {

// Rows read at once from the table.
inline constexpr std::int32_t kBatch = 500;
// While an event waits behind a transaction still running (one that may
// write no event and so sends no notification), the table is read again
// after this, doubling up to the poll interval.
inline constexpr auto kFirstRecheck = std::chrono::milliseconds(2);
// The kind of the rows that tell of an account's change, for no client.
inline constexpr std::string_view kAccountChanged = "account.changed";
// Old events are deleted this often.
inline constexpr auto kRetentionPeriod = std::chrono::minutes(1);
// After a failed read of the table.
inline constexpr auto kRetryDelay = std::chrono::milliseconds(500);

}  // namespace event_hub_detail

template <class Store, class Clock>
BasicEventHub<Store, Clock>::BasicEventHub(boost::asio::any_io_executor executor, Store& events,
                                           EventHubOptions options, EventObserver& observer)
    : executor_(std::move(executor)),
      events_(events),
      options_(options),
      observer_(observer),
      registry_(EventRegistryLimits{.maxStreamsPerUser = options.maxStreamsPerUser,
                                    .maxStreams = options.maxStreams,
                                    .replacedHold = options.replacedHold},
                observer),
      wake_(executor_) {}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Poke() {
  poked_ = true;
  wake_.cancel();
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Listening() {
  Poke();
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Notified() {
  Heard();
  Poke();
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Heard() {
  if (notificationsMissing_) {
    notificationsMissing_ = false;
    observer_.NotificationsMissing(false);
    log::Print("Event notifications reach the listening connection again");
  }
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Unheard() {
  if (!notificationsMissing_) {
    notificationsMissing_ = true;
    observer_.NotificationsMissing(true);
    log::Print(
        "Event notifications do not reach the listening connection (a pooler in "
        "transaction mode?): events of other instances come only with the once-a-second "
        "read; set EVENTS_DATABASE_URL to the database server itself");
  }
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Changed() {
  if (changePending_.exchange(true, std::memory_order_acq_rel)) {
    return;  // one on its way covers this write too
  }
  boost::asio::post(executor_, [this] {
    changePending_.store(false, std::memory_order_release);
    notifyWanted_ = true;
    Poke();
  });
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Stop() {
  registry_.Stop();
  boost::asio::post(executor_, [this] {
    running_ = false;
    wake_.cancel();
  });
}

template <class Store, class Clock>
std::size_t BasicEventHub<Store, Clock>::OpenStreams() const {
  return registry_.Open();
}

template <class Store, class Clock>
typename BasicEventHub<Store, Clock>::Registration BasicEventHub<Store, Clock>::Register(
    const std::shared_ptr<EventStream>& stream, std::uint64_t accountChanges) {
  return registry_.Register(
      stream, accountChanges,
      std::chrono::duration_cast<EventRegistry::Time>(Clock::now().time_since_epoch()));
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Unregister(const std::shared_ptr<EventStream>& stream) {
  registry_.Unregister(stream);
}

template <class Store, class Clock>
std::uint64_t BasicEventHub<Store, Clock>::AccountChanges() const {
  return registry_.AccountChanges();
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::Refresh(const std::shared_ptr<EventStream>& stream,
                                          const database::EventAudienceRow& audience) {
  registry_.Refresh(stream, audience);
}

template <class Store, class Clock>
void BasicEventHub<Store, Clock>::EndStreamsOf(std::int64_t userID) {
  registry_.EndStreamsOf(userID);
}

template <class Store, class Clock>
Task<Result<database::EventAudienceRow>> BasicEventHub<Store, Clock>::Audience(
    Context& ctx, std::int64_t userID) {
  auto audience = co_await events_.GetAudience(ctx, userID);
  if (!audience && audience.error().Is(pg::ErrNoRows)) {
    co_return database::EventAudienceRow{.Active = false, .Moderator = false};
  }
  co_return audience;
}

template <class Store, class Clock>
Task<void> BasicEventHub<Store, Clock>::accountChanged(std::int64_t userID) {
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

template <class Store, class Clock>
bool BasicEventHub<Store, Clock>::advance(EventPosition to,
                                          const std::vector<std::uint64_t>& running) {
  // Every event of the remembered transactions that have ended came before
  // this one: they are done.
  std::erase_if(mark_.gaps, [&](const EventGap& gap) {
    return !std::binary_search(running.begin(), running.end(), gap.xid);
  });
  // Those still running that the cursor now passes may yet commit below it.
  auto first = std::upper_bound(running.begin(), running.end(), mark_.cursor.xid);
  auto last = std::lower_bound(first, running.end(), to.xid);
  if (mark_.gaps.size() + static_cast<std::size_t>(last - first) > options_.maxGaps) {
    return false;
  }
  for (auto xid = first; xid != last; ++xid) {
    mark_.gaps.push_back(EventGap{.xid = *xid, .after = 0});
  }
  mark_.cursor = to;
  return true;
}

template <class Store, class Clock>
Task<Result<bool>> BasicEventHub<Store, Clock>::deliverCommitted() {
  for (;;) {
    auto page = co_await events_.ListPast(*Context::Background(), mark_, event_hub_detail::kBatch);
    if (!page) {
      co_return std::unexpected(std::move(page.error()));
    }
    const std::vector<database::EventRow>& rows = page->rows;
    bool capped = false;
    std::vector<AddressedEvent> run;
    for (auto row = rows.begin(); row != rows.end() && !capped;) {
      // Events up to the next account change go out at once; the change is
      // read in between, so that what follows it goes to the streams as the
      // change left them.
      run.clear();
      bool change = false;
      for (; row != rows.end(); ++row) {
        const EventPosition at =
            ParsePosition(row->Xid, row->ID).value_or(EventPosition{.xid = 0, .id = row->ID});
        if (at < mark_.cursor) {
          // Of a remembered transaction that has committed.
          auto gap =
              std::lower_bound(mark_.gaps.begin(), mark_.gaps.end(), at.xid,
                               [](const EventGap& g, std::uint64_t xid) { return g.xid < xid; });
          if (gap != mark_.gaps.end() && gap->xid == at.xid) {
            gap->after = at.id;
          }
        } else if (!advance(at, page->running)) {
          capped = true;
          break;
        }
        if (row->Kind == event_hub_detail::kAccountChanged) {
          change = true;
          break;
        }
        run.push_back(AddressedEvent{.position = at,
                                     .row = &*row,
                                     .id = FormatEventID(row->ID, mark_),
                                     .recipients = ParseRecipients(row->Recipients),
                                     .toModerators = row->ToModerators});
      }
      if (!run.empty()) {
        registry_.Deliver(run, &EncodeEvent, mark_);
      }
      if (!change) {
        break;
      }
      for (std::int64_t user : ParseRecipients(row->Recipients)) {
        co_await accountChanged(user);
      }
      registry_.Pass(mark_);
      ++row;
    }
    const bool full = rows.size() >= static_cast<std::size_t>(event_hub_detail::kBatch);
    if (!full && !capped) {
      // Every event of the remembered transactions that have ended was in
      // this read.
      std::erase_if(mark_.gaps, [&](const EventGap& gap) {
        return !std::binary_search(page->running.begin(), page->running.end(), gap.xid);
      });
      registry_.Pass(mark_);
    }
    if (capped || !full) {
      co_return capped;
    }
  }
}

template <class Store, class Clock>
Task<Status> BasicEventHub<Store, Clock>::Start() {
  // A stream without a last id gets what happens from now on.
  auto end = co_await events_.GetSettledEnd(*Context::Background());
  if (!end && !end.error().Is(pg::ErrNoRows)) {
    co_return std::unexpected(std::move(end.error()));
  }
  if (end) {
    mark_.cursor = ParsePosition(end->Xid, end->ID).value_or(EventPosition{});
  }
  // Past a transaction still running, up to now, with no stream to hand
  // anything to yet: a new stream then starts from now, not from before it.
  if (auto read = co_await deliverCommitted(); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  registry_.Start(mark_);
  co_return Status{};
}

template <class Store, class Clock>
Task<void> BasicEventHub<Store, Clock>::Run() {
  auto recheck = event_hub_detail::kFirstRecheck;
  auto nextRetention = Clock::now();
  while (running_) {
    poked_ = false;
    auto waiting = co_await deliverCommitted();
    if (Clock::now() >= nextRetention) {
      const double age = std::chrono::duration<double>(options_.retention).count();
      (void)co_await events_.DeleteOlderThan(*Context::Background(), age);
      nextRetention = Clock::now() + event_hub_detail::kRetentionPeriod;
    }
    // The other instances hear of this one's writes once the table has been
    // read here, at most once per fold interval: a lost notification only
    // leaves them to their next read.
    std::optional<typename Clock::duration> notifyIn;
    if (notifyWanted_) {
      const auto now = Clock::now();
      if (now >= nextNotify_) {
        notifyWanted_ = false;
        nextNotify_ = now + options_.notifyFold;
        (void)co_await events_.Notify(*Context::Background());
      } else {
        notifyIn = nextNotify_ - now;
      }
    }
    if (poked_) {
      continue;  // notified while reading
    }
    std::chrono::milliseconds pause = options_.pollInterval;
    if (!waiting) {
      pause = event_hub_detail::kRetryDelay;
    } else if (*waiting) {
      pause = std::min(recheck, options_.pollInterval);
      recheck = std::min(recheck * 2, options_.pollInterval);
    } else {
      recheck = event_hub_detail::kFirstRecheck;
    }
    wake_.expires_after(notifyIn ? std::min<typename Clock::duration>(pause, *notifyIn) : pause);
    co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

template <class Store, class Clock>
Task<Result<std::vector<std::shared_ptr<const EncodedEvent>>>>
BasicEventHub<Store, Clock>::CatchUpPage(Context& ctx, const EventStream& stream,
                                         const EventMark& from, const EventMark& until,
                                         EventPosition after) {
  std::vector<std::shared_ptr<const EncodedEvent>> events;
  auto rows = co_await events_.ListMissed(ctx, after, from, until, stream.UserID(),
                                          stream.Moderator(), kCatchUpPage);
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  events.reserve(rows->size());
  for (const auto& row : *rows) {
    const EventPosition at =
        ParsePosition(row.Xid, row.ID).value_or(EventPosition{.xid = 0, .id = row.ID});
    events.push_back(std::make_shared<const EncodedEvent>(
        EncodeEvent(row, FormatEventID(row.ID, MergeMarks(from, until, at)))));
  }
  co_return events;
}

template <class Store, class Clock>
Task<Result<bool>> BasicEventHub<Store, Clock>::TooFarBack(Context& ctx, const EventStream& stream,
                                                           const EventMark& from,
                                                           const EventMark& until) {
  co_return co_await events_.HasMissedBeyond(ctx, from, until, stream.UserID(), stream.Moderator(),
                                             options_.maxCatchUp);
}

template <class Store, class Clock>
Task<Result<typename BasicEventHub<Store, Clock>::Resume>>
BasicEventHub<Store, Clock>::ResolveLastEventID(Context& ctx, const ClientEventID& id) {
  if (id.cursorID == 0) {
    // The mark of a stream opened before the first event: everything.
    co_return Resume{.kind = id.gaps.empty() ? Resume::Kind::From : Resume::Kind::Reset,
                     .from = {}};
  }
  auto position = co_await events_.GetPosition(ctx, id.cursorID);
  if (position) {
    auto parsed = ParsePosition(position->Xid, position->ID);
    std::optional<EventMark> mark;
    if (parsed) {
      mark = MarkOf(id, parsed->xid);
    }
    if (mark) {
      co_return Resume{.kind = Resume::Kind::From, .from = std::move(*mark)};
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
  co_return Resume{.kind = id.cursorID > *last ? Resume::Kind::Live : Resume::Kind::Reset,
                   .from = {}};
}

}  // namespace kestrova::service
