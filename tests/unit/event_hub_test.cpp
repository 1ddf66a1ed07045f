// The hub's own decisions, on twins of its store and clock in memory: no
// database, and no waiting on real time. The writes of this instance fold
// into one notification per interval; an unheard probe marks the listening
// connection deaf until a probe or a notification is heard; an account
// change narrows or ends the account's streams before what follows it is
// handed out; an event behind a transaction still running waits for it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/pg/dbtx.hpp"
#include "internal/service/event_hub_loop.hpp"
#include "tests/support/http_memory_connection.hpp"

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// The events table in memory. Rows at or beyond the horizon's xid are not
// settled yet.
class MemoryEventStore {
 public:
  std::vector<database::EventRow> rows;
  std::uint64_t horizon = 1000;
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

  Task<Result<std::vector<database::EventRow>>> ListAfter(Context&, EventPosition after,
                                                          std::int32_t limit) {
    ++reads;
    std::vector<database::EventRow> out;
    for (const auto& row : sorted()) {
      const EventPosition at = *ParsePosition(row.Xid, row.ID);
      if (at > after && out.size() < static_cast<std::size_t>(limit)) {
        out.push_back(row);
        out.back().Settled = at.xid < horizon;
      }
    }
    co_return out;
  }
  Task<Result<std::vector<database::EventRow>>> ListForRecipient(Context&, EventPosition,
                                                                 EventPosition, std::int64_t, bool,
                                                                 std::int32_t) {
    co_return std::vector<database::EventRow>{};
  }
  Task<Result<bool>> HasForRecipientBeyond(Context&, EventPosition, EventPosition, std::int64_t,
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
  std::vector<database::EventRow> sorted() const {
    std::vector<database::EventRow> out = rows;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return *ParsePosition(a.Xid, a.ID) < *ParsePosition(b.Xid, b.ID);
    });
    return out;
  }
};

using MemoryHub = BasicEventHub<MemoryEventStore, ManualClock>;

class EventHubTwin : public ::testing::Test {
 protected:
  EventHubTwin() : hub_(io_.get_executor(), store_, EventHubOptions{}) {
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
}

TEST_F(EventHubTwin, AnEventBehindATransactionStillRunningWaitsForIt) {
  auto stream = Stream(7);
  store_.horizon = 20;
  store_.Add(30, "request.status", "7");  // of a transaction still running
  store_.Add(10, "request.status", "7");  // of one that began before it
  hub_.Changed();
  Step();
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{2}));
  // The later transaction's event waits for it to end; then it comes with
  // the read again, without a notification.
  Step(2ms);
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{}));
  store_.horizon = 1000;
  Step(4ms);
  EXPECT_EQ(Ids(*stream), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace kestrova::service
