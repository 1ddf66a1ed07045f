// The hub's own decisions, on twins of its store and clock in memory: no
// database, and no waiting on real time. The writes of this instance fold
// into one notification per interval; an unheard probe marks the listening
// connection deaf until a probe or a notification is heard; an account
// change narrows or ends the account's streams before what follows it is
// handed out; an event of a transaction that commits late comes once, after
// those that passed it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/pg/dbtx.hpp"
#include "internal/service/event_hub_loop.hpp"
#include "tests/support/http_memory_connection.hpp"

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// The events table in memory. The rows of a transaction still running are
// there but not read until it commits; an aborted one's go.
class MemoryEventStore {
 public:
  std::vector<database::EventRow> rows;
  std::set<std::uint64_t> running;
  std::map<std::int64_t, database::EventAudienceRow> audiences;
  int reads = 0;
  int notifies = 0;

  void Add(std::uint64_t xid, std::string kind, std::string recipients, bool toModerators = false) {
    database::EventRow row;
    row.ID = static_cast<std::int64_t>(rows.size()) + 1;
    row.Xid = std::to_string(xid);
    row.Kind = std::move(kind);
    row.Recipients = std::move(recipients);
    row.ToModerators = toModerators;
    row.RequestID = row.ID;
    rows.push_back(row);
  }
  void Abort(std::uint64_t xid) {
    running.erase(xid);
    std::erase_if(rows, [&](const auto& row) { return row.Xid == std::to_string(xid); });
  }

  Task<Result<EventPage>> ListPast(Context&, const EventMark& mark, std::int32_t limit) {
    ++reads;
    EventPage page;
    for (const auto& row : committed()) {
      if (!mark.Seen(*ParsePosition(row.Xid, row.ID)) &&
          page.rows.size() < static_cast<std::size_t>(limit)) {
        page.rows.push_back(row);
      }
    }
    page.running.assign(running.begin(), running.end());
    co_return page;
  }
  Task<Result<std::vector<database::EventRow>>> ListMissed(Context&, EventPosition after,
                                                           const EventMark& from,
                                                           const EventMark& until, std::int64_t,
                                                           bool, std::int32_t limit) {
    std::vector<database::EventRow> out;
    for (const auto& row : committed()) {
      const EventPosition at = *ParsePosition(row.Xid, row.ID);
      if (at > after && !from.Seen(at) && until.Seen(at) &&
          out.size() < static_cast<std::size_t>(limit)) {
        out.push_back(row);
      }
    }
    co_return out;
  }
  Task<Result<bool>> HasMissedBeyond(Context&, const EventMark&, const EventMark&, std::int64_t,
                                     bool, std::int64_t) {
    co_return false;
  }
  Task<Result<database::EventPositionRow>> GetPosition(Context&, std::int64_t) {
    co_return std::unexpected(Error("no rows in result set", &pg::ErrNoRows));
  }
  Task<Result<database::EventPositionRow>> GetSettledEnd(Context&) {
    co_return std::unexpected(Error("no rows in result set", &pg::ErrNoRows));
  }
  Task<Result<std::int64_t>> GetLastID(Context&) { co_return std::int64_t{0}; }
  Task<Status> DeleteOlderThan(Context&, double) { co_return Status{}; }
  Task<Result<database::EventAudienceRow>> GetAudience(Context&, std::int64_t userID) {
    auto found = audiences.find(userID);
    if (found == audiences.end()) {
      co_return std::unexpected(Error("no rows in result set", &pg::ErrNoRows));
    }
    co_return found->second;
  }
  Task<Status> Notify(Context&) {
    ++notifies;
    co_return Status{};
  }

 private:
  std::vector<database::EventRow> committed() const {
    std::vector<database::EventRow> out;
    for (const auto& row : rows) {
      if (!running.contains(
              *ParsePosition(row.Xid, 0).transform([](EventPosition p) { return p.xid; }))) {
        out.push_back(row);
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return *ParsePosition(a.Xid, a.ID) < *ParsePosition(b.Xid, b.ID);
    });
    return out;
  }
};

using MemoryHub = BasicEventHub<MemoryEventStore, ManualClock>;

// What the hub reported.
struct RecordingObserver final : EventObserver {
  int open = 0;
  std::uint64_t dropped = 0;
  std::vector<bool> missing;

  void StreamOpened() noexcept override { ++open; }
  void StreamClosed() noexcept override { --open; }
  void Delivered(std::uint64_t) noexcept override {}
  void Dropped(std::uint64_t count) noexcept override { dropped += count; }
  void Lag(std::chrono::nanoseconds) noexcept override {}
  void NotificationsMissing(bool now) noexcept override { missing.push_back(now); }
  void ListenerReconnected() noexcept override {}
};

class EventHubTwin : public ::testing::Test {
 protected:
  explicit EventHubTwin(EventHubOptions options = {})
      : hub_(io_.get_executor(), store_, options, observer_) {
    boost::asio::co_spawn(io_, hub_.Start(), boost::asio::detached);
    io_.poll();
    boost::asio::co_spawn(io_, hub_.Run(), boost::asio::detached);
    io_.poll();
  }
  ~EventHubTwin() override {
    hub_.Stop();
    work_.reset();
    Step();
  }

  std::shared_ptr<EventStream> Stream(std::int64_t user, bool moderator = false) {
    auto stream = std::make_shared<EventStream>(io_.get_executor(), user, moderator, 1 << 20);
    EXPECT_EQ(hub_.Register(stream, hub_.AccountChanges()).admission, Admission::Admitted);
    return stream;
  }
  // Runs what is ready, after the clock moved by step. The loop sees a
  // timer of the manual clock due within a millisecond of real time.
  void Step(ManualClock::duration step = 0ms) {
    ManualClock::Advance(step);
    io_.run_for(3ms);
    io_.poll();
  }
  static std::vector<std::int64_t> Ids(EventStream& stream) {
    std::vector<std::int64_t> ids;
    for (const auto& event : stream.Take().events) {
      ids.push_back(event->position.id);
    }
    return ids;
  }

  boost::asio::io_context io_;
  // The loop stays ready for more between the steps of a test.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  MemoryEventStore store_;
  RecordingObserver observer_;
  MemoryHub hub_;
};

TEST_F(EventHubTwin, WritesOfThisInstanceFoldIntoOneNotificationPerInterval) {
  auto stream = Stream(7);
  store_.Add(10, "request.status", "7");
  for (int i = 0; i < 100; ++i) {
    hub_.Changed();
  }
  Step();
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(store_.notifies, 1);

  // Within the interval: read at once, told to the others once it is over.
  store_.Add(11, "request.status", "7");
  hub_.Changed();
  Step();
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(store_.notifies, 1);
  Step(5ms);
  EXPECT_EQ(store_.notifies, 2);
  // Nothing written: nothing told.
  Step(50ms);
  EXPECT_EQ(store_.notifies, 2);
}

TEST_F(EventHubTwin, AnUnheardProbeMarksTheListenerDeafUntilItOrANotificationIsHeard) {
  // The listener probes; the hub tells no one of a LISTEN.
  hub_.Listening();
  Step();
  EXPECT_EQ(store_.notifies, 0);
  EXPECT_FALSE(hub_.NotificationsMissing());
  hub_.Unheard();
  EXPECT_TRUE(hub_.NotificationsMissing());
  hub_.Unheard();  // again after a reconnect: still missing
  EXPECT_TRUE(hub_.NotificationsMissing());
  hub_.Heard();
  EXPECT_FALSE(hub_.NotificationsMissing());
  hub_.Unheard();
  hub_.Notified();
  Step();
  EXPECT_FALSE(hub_.NotificationsMissing());
  EXPECT_EQ(observer_.missing, (std::vector<bool>{true, false, true, false}));
}

TEST_F(EventHubTwin, AnAccountChangeActsBeforeWhatFollowsItIsHandedOut) {
  auto moderator = Stream(7, true);
  auto other = Stream(8, true);
  store_.Add(10, "moderation.pending", "", true);
  store_.audiences[7] = {.Active = true, .Moderator = false};
  store_.Add(11, "account.changed", "7");
  store_.Add(12, "moderation.pending", "", true);
  hub_.Changed();
  Step();
  EXPECT_EQ(Ids(*moderator), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(moderator->Moderator());
  EXPECT_EQ(Ids(*other), (std::vector<std::int64_t>{1, 3}));  // the change went to no one

  // Blocked: the streams end.
  store_.audiences[7] = {.Active = false, .Moderator = false};
  store_.Add(13, "account.changed", "7");
  hub_.Changed();
  Step();
  EXPECT_EQ(moderator->Take().end, StreamEnd::AccountClosed);
  EXPECT_EQ(other->Take().end, StreamEnd::Open);
  EXPECT_EQ(hub_.OpenStreams(), 1u);
  EXPECT_EQ(observer_.open, 1);
}

TEST_F(EventHubTwin, ALateCommitComesOnceAfterTheEventsThatPassedIt) {
  auto early = Stream(7);
  store_.running = {10, 20};
  store_.Add(10, "request.status", "7");  // of a transaction still running
  store_.Add(30, "request.status", "7");  // of a later one, committed
  hub_.Changed();
  Step();
  auto taken = early->Take().events;
  ASSERT_EQ(taken.size(), 1u);
  // At once, under an id that names the two transactions still running below it.
  EXPECT_EQ(taken[0]->wire.substr(0, taken[0]->wire.find('\n')), "id: 2.20.10");

  // A stream opened now waits for them too.
  auto late = Stream(7);
  store_.running.erase(10);
  hub_.Changed();
  Step();
  for (auto* stream : {early.get(), late.get()}) {
    taken = stream->Take().events;
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->position.id, 1);
    EXPECT_EQ(taken[0]->wire.substr(0, taken[0]->wire.find('\n')), "id: 1@2.20:1.10");
  }
  // Once only, and 10 is forgotten once a read shows it has ended.
  hub_.Changed();
  Step();
  EXPECT_EQ(Ids(*early), (std::vector<std::int64_t>{}));
  EXPECT_EQ(hub_.Register(Stream(8), hub_.AccountChanges()).mark.gaps,
            (std::vector<EventGap>{{.xid = 20, .after = 0}}));

  // 20 aborts: forgotten, and nothing comes of it.
  store_.Add(20, "request.status", "7");
  store_.Abort(20);
  store_.Add(40, "request.status", "7");
  hub_.Changed();
  Step();
  EXPECT_EQ(Ids(*early), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(hub_.Register(Stream(9), hub_.AccountChanges()).mark.gaps.empty());
}

TEST_F(EventHubTwin, WhatAStreamThatDoesNotReadDropsIsReported) {
  auto slow = std::make_shared<EventStream>(io_.get_executor(), 7, false, 100);
  ASSERT_EQ(hub_.Register(slow, hub_.AccountChanges()).admission, Admission::Admitted);
  for (std::uint64_t xid = 10; xid < 13; ++xid) {
    store_.Add(xid, "request.status", "7");
  }
  hub_.Changed();
  Step();
  EXPECT_EQ(slow->Take().end, StreamEnd::Overflow);
  EXPECT_EQ(observer_.dropped, 2u);  // the one queued and the one that did not fit
  hub_.Unregister(slow);
  EXPECT_EQ(observer_.open, 0);
}

TEST_F(EventHubTwin, AHubStartedBesideARunningTransactionStartsStreamsFromNow) {
  store_.running = {10};
  store_.Add(10, "request.status", "7");
  store_.Add(20, "request.status", "7");
  store_.Add(30, "account.changed", "7");
  MemoryHub started(io_.get_executor(), store_, EventHubOptions{});
  boost::asio::co_spawn(io_, started.Start(), boost::asio::detached);
  Step();
  auto stream = std::make_shared<EventStream>(io_.get_executor(), 7, false, 1 << 20);
  const auto registration = started.Register(stream, started.AccountChanges());
  EXPECT_EQ(registration.mark,
            (EventMark{.cursor = {.xid = 30, .id = 3}, .gaps = {{.xid = 10, .after = 0}}}));
  started.Stop();
  Step();
}

class EventHubTwinFewGaps : public EventHubTwin {
 protected:
  EventHubTwinFewGaps() : EventHubTwin(EventHubOptions{.maxGaps = 2}) {}
};

TEST_F(EventHubTwinFewGaps, PastTheMostTransactionsRememberedTheCursorWaits) {
  auto stream = Stream(7);
  store_.running = {10, 11, 12};
  store_.Add(20, "request.status", "7");
  hub_.Changed();
  Step();
  // Three would be remembered: the event waits, as behind one long transaction.
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{}));
  Step(2ms);
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{}));

  // One ends, without an event or a notification: the next read goes on.
  store_.running.erase(12);
  Step(4ms);
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{1}));
  store_.Add(11, "request.status", "7");
  store_.running.erase(11);
  hub_.Changed();
  Step();
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{2}));
}

}  // namespace
}  // namespace kestrova::service
