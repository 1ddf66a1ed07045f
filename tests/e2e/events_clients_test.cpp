// GET /api/v1/events as real clients meet it: reconnecting before the first
// event, resuming from far back without reading, beside a long transaction
// in this database or another, after a role is revoked or the account blocked, and
// more streams for one account than it may hold, with a client that
// reconnects as an EventSource does.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/requests_fixture.hpp"
#include "tests/support/event_stream_client.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_session.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Id(std::int64_t id) {
  return std::to_string(id);
}

// The resident set of a process, in bytes.
std::int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoll(line.substr(6)) * 1024;
    }
  }
  return -1;
}

class EventClients : public RequestsE2E {
 protected:
  static std::unique_ptr<EventStreamClient> Open(const TestUser& user,
                                                 std::string_view lastEventID = {},
                                                 const ApiServer& server = Api()) {
    auto stream = std::make_unique<EventStreamClient>(server.Port(), user.accessToken, lastEventID);
    EXPECT_EQ(stream->Status(), 200) << stream->Body();
    return stream;
  }

  static void Approve(const TestUser& moderator, std::int64_t id) {
    ASSERT_EQ(Post(moderator, "/api/v1/moderation/requests/" + Id(id) + "/approve", "{}").status,
              200);
  }

  // Whether a moderation event about the request comes within timeout.
  static bool HearsOf(EventStreamClient& stream, std::int64_t requestID,
                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string mark = "{\"request_id\":" + Id(requestID) + "}";
    while (Clock::now() < deadline) {
      auto event = stream.Next(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (event && event->event == "moderation.pending" && event->data == mark) {
        return true;
      }
    }
    return false;
  }

  // Events for the user recorded straight into the table, in one transaction.
  static void RecordEventsFor(const TestUser& user, int count) {
    Sql("INSERT INTO events (kind, recipients, request_id) SELECT 'request.status', ARRAY[" +
        Id(user.id) + "::bigint], g FROM generate_series(1, " + std::to_string(count) + ") g");
  }
  // One event for the user, committed on its own, and its id.
  static std::string RecordOneFor(const TestUser& user) {
    return Sql(
        "INSERT INTO events (kind, recipients, request_id) VALUES ('request.status', ARRAY[" +
        Id(user.id) + "::bigint], 0) RETURNING id");
  }
};

TEST_F(EventClients, AReconnectBeforeTheFirstEventMissesNothing) {
  const TestUser requester = NewUser();
  const TestUser moderator = NewModerator();
  const std::int64_t id = CreateRequestAt(requester, OceanPoint());
  auto first = Open(requester);
  // Nothing has come, yet the stream has given the client a position.
  EXPECT_FALSE(first->Next(200ms));
  const std::string position = first->LastEventID();
  ASSERT_FALSE(position.empty()) << first->Body();
  first->Close();

  // Committed while the client waits out its retry.
  Approve(moderator, id);
  auto again = Open(requester, position);
  auto event = again->Next();
  ASSERT_TRUE(event) << again->Body();
  EXPECT_EQ(event->event, "request.status");
  EXPECT_EQ(event->data, "{\"request_id\":" + Id(id) + ",\"status\":\"approved\"}");
  EXPECT_FALSE(again->Next(300ms)) << again->Body();
}

TEST_F(EventClients, CatchUpComesInPagesAndFromTooFarBackAsAReset) {
  ApiServer server(KESTROVA_API_BINARY);
  const TestUser near = RegisterUser(server);
  const TestUser far = RegisterUser(server);

  // Within the bound: every missed event once, in order, over many pages.
  const std::string nearFrom = RecordOneFor(near);
  RecordEventsFor(near, 1500);
  auto resumed = Open(near, nearFrom, server);
  std::vector<ServerSentEvent> missed = resumed->Take(1500, 20s);
  ASSERT_EQ(missed.size(), 1500u) << missed.size();
  EXPECT_FALSE(resumed->Next(300ms));
  EXPECT_TRUE(std::is_sorted(missed.begin(), missed.end(), [](const auto& a, const auto& b) {
    return std::stoll(a.id) < std::stoll(b.id);
  }));
  EXPECT_EQ(std::adjacent_find(missed.begin(), missed.end(),
                               [](const auto& a, const auto& b) { return a.id == b.id; }),
            missed.end());

  // From 100,000 events back, eight streams that never read: the instance
  // holds neither the replay nor a copy of it per stream.
  const std::string farFrom = RecordOneFor(far);
  RecordEventsFor(far, 100000);
  // Once the instance has read them live (with no stream to hand them to),
  // as its position shows.
  // Under load that takes a while: the reading must be done before the
  // measure, or its own memory would be counted.
  const std::int64_t newest = std::stoll(Sql("SELECT max(id) FROM events"));
  bool caughtUp = false;
  for (int i = 0; i < 150 && !caughtUp; ++i) {
    auto probe = Open(near, {}, server);
    probe->Next(0ms);
    caughtUp = !probe->LastEventID().empty() && std::stoll(probe->LastEventID()) >= newest;
    if (!caughtUp) {
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_TRUE(caughtUp) << "the instance did not read the events within 30 s";
  const std::int64_t before = ResidentBytes(server.Process().Pid());
  std::vector<std::unique_ptr<EventStreamClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(Open(far, farFrom, server));
  }
  std::this_thread::sleep_for(2s);
  const std::int64_t growth = ResidentBytes(server.Process().Pid()) - before;
  EXPECT_LT(growth, 16 << 20) << growth;
  for (auto& stream : idle) {
    auto first = stream->Next();
    ASSERT_TRUE(first) << stream->Body();
    EXPECT_EQ(first->event, "reset");
  }
  Sql("DELETE FROM events WHERE recipients && ARRAY[" + Id(near.id) + ", " + Id(far.id) +
      "]::bigint[]");
}

TEST_F(EventClients, ALongTransactionHereOrElsewhereHoldsBackOnlyItsOwnEvents) {
  const TestUser requester = NewUser();
  const TestUser moderator = NewModerator();
  constexpr int kSamples = 100;
  std::vector<std::int64_t> ids;
  for (int i = 0; i <= kSamples; ++i) {
    ids.push_back(CreateRequestAt(requester, OceanPoint()));
  }
  auto stream = Open(requester);
  // Each holds an xid, one in another database of the cluster, one in the
  // service's own, which writes an event of its own at the end.
  PgSession elsewhere(OtherDatabaseURL(TestDatabaseURL()));
  elsewhere.Run("BEGIN");
  elsewhere.Run("SELECT pg_current_xact_id()");
  PgSession here(TestDatabaseURL());
  here.Run("BEGIN");
  here.Run("SELECT pg_current_xact_id()");

  std::vector<Clock::duration> lags;
  for (int i = 0; i < kSamples; ++i) {
    Approve(moderator, ids[i]);
    const auto approved = Clock::now();
    auto event = stream->Next(10s);
    ASSERT_TRUE(event) << "approval " << i << ": " << stream->Body();
    lags.push_back(Clock::now() - approved);
  }
  // Held back, every one would wait for the transactions. Tests running
  // beside this one may write bursts that delay a sample or two, hence the
  // 95th of 100; bench/events.sh gives the p99 on a quiet machine.
  std::sort(lags.begin(), lags.end());
  EXPECT_LT(lags[kSamples * 95 / 100], 50ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(lags[kSamples * 95 / 100]).count()
      << " ms";

  // The long transaction's own event, below every one of them, comes once
  // when it commits: live, and to a client resuming from before it.
  const std::string before = stream->LastEventID();
  here.Run("UPDATE requests SET status = 'approved' WHERE id = " + Id(ids[kSamples]));
  here.Run("COMMIT");
  const std::string mine = "{\"request_id\":" + Id(ids[kSamples]) + ",\"status\":\"approved\"}";
  std::vector<ServerSentEvent> late = stream->Take(2, 3s);
  ASSERT_EQ(late.size(), 1u) << stream->Body();
  EXPECT_EQ(late[0].data, mine);
  std::vector<ServerSentEvent> resumed = Open(requester, before)->Take(2, 2s);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].data, mine);
  // The same event, under the mark each stream had reached.
  EXPECT_EQ(std::stoll(resumed[0].id), std::stoll(late[0].id));
  // From either id, nothing is left.
  for (const std::string& id : {late[0].id, resumed[0].id}) {
    EXPECT_FALSE(Open(requester, id)->Next(500ms)) << id;
  }
  elsewhere.Run("COMMIT");
}

TEST_F(EventClients, ARevokedModeratorStopsHearingOfModerationOnEveryInstance) {
  ApiServer other(KESTROVA_API_BINARY);
  const TestUser moderator = NewModerator();
  const TestUser requester = NewUser();
  auto here = Open(moderator);
  auto there = Open(moderator, {}, other);
  const std::int64_t before = CreateRequestAt(requester, OceanPoint());
  // At once on a quiet machine; the bound leaves room for a loaded one.
  EXPECT_TRUE(HearsOf(*here, before, 10s));
  EXPECT_TRUE(HearsOf(*there, before, 10s));

  // Revoked by an operator's SQL, as the admin command does it.
  Sql("DELETE FROM user_roles WHERE user_id = " + Id(moderator.id));
  std::this_thread::sleep_for(1500ms);
  const std::int64_t after = CreateRequestAt(requester, OceanPoint());
  EXPECT_FALSE(HearsOf(*here, after, 1s));
  EXPECT_FALSE(HearsOf(*there, after, 0ms));
  // Narrowed, not ended: the streams stay open for the user's own events.
  EXPECT_FALSE(here->EndsWithin(0ms));
  EXPECT_FALSE(there->EndsWithin(0ms));

  // A blocked account's streams end, and it opens no new one.
  Sql("UPDATE users SET is_blocked = TRUE WHERE id = " + Id(moderator.id));
  // Within the second on a quiet instance; later only behind a burst of
  // events that tests running beside this one write.
  EXPECT_TRUE(here->EndsWithin(10s));
  EXPECT_TRUE(there->EndsWithin(10s));
  EventStreamClient refused(Api().Port(), moderator.accessToken);
  EXPECT_EQ(refused.Status(), 403);
  EXPECT_EQ(refused.Body(), ErrorBody("account is not active"));
  refused.Record();
}

TEST_F(EventClients, AnAccountWhoseStreamMadeRoomLatelyIsAnswered429) {
  ApiServer server(KESTROVA_API_BINARY, "", {"EVENTS_MAX_STREAMS_PER_USER=1"});
  const TestUser user = RegisterUser(server);
  auto first = Open(user, {}, server);
  auto second = Open(user, {}, server);  // in place of the first
  EXPECT_TRUE(first->EndsWithin(2s));
  EventStreamClient again(server.Port(), user.accessToken, first->LastEventID());
  EXPECT_EQ(again.Status(), 429);
  EXPECT_EQ(again.Body(), ErrorBody("too many open event streams for this account"));
  again.Record();
  EXPECT_FALSE(second->EndsWithin(0ms));
}

// A client as an EventSource behaves: it reconnects after the retry delay
// with the last id it saw, for as long as it is answered 200 with
// text/event-stream, and stops for good on any other answer.
struct EventSourceLike {
  std::atomic<int> connects{0};
  std::atomic<bool> closed{false};
  int refusedWith = 0;

  void Run(std::uint16_t port, const std::string& token, Clock::time_point until) {
    std::string lastID;
    for (int attempt = 0; attempt < 100 && Clock::now() < until; ++attempt) {
      EventStreamClient stream(port, token, lastID);
      ++connects;
      if (stream.Status() != 200 || stream.Header("Content-Type") != "text/event-stream") {
        refusedWith = stream.Status();
        closed = true;
        return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!stream.EndsWithin(std::max(left, 0ms))) {
        return;  // still open at the end
      }
      lastID = stream.LastEventID();
      auto retry = 3000ms;
      for (const auto& line : stream.Other()) {
        if (line.starts_with("retry: ")) {
          retry = std::chrono::milliseconds(std::stoll(line.substr(7)));
        }
      }
      std::this_thread::sleep_until(std::min(until, Clock::now() + retry));
    }
  }
};

TEST_F(EventClients, ANinthStreamForOneAccountStartsNoReconnectLoop) {
  const TestUser user = NewUser();
  const auto until = Clock::now() + 60s;
  std::vector<std::unique_ptr<EventSourceLike>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(std::make_unique<EventSourceLike>());
    threads.emplace_back(
        [&, client = clients.back().get()] { client->Run(Api().Port(), user.accessToken, until); });
    std::this_thread::sleep_for(100ms);  // in order, so the ninth comes last
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int connects = 0;
  int closed = 0;
  for (const auto& client : clients) {
    connects += client->connects;
    if (client->closed) {
      ++closed;
      EXPECT_EQ(client->refusedWith, 429);
    }
  }
  // The oldest made room, came back once, was refused and stopped.
  EXPECT_EQ(connects, 10);
  EXPECT_EQ(closed, 1);
}

// The lines of the log that say notifications do not arrive, and the gauge.
struct Deafness {
  std::size_t warnings = 0;
  std::string line;
  bool gauge = false;
};
Deafness Observe(ApiServer& server, std::uint16_t adminPort) {
  Deafness seen;
  for (const auto& line : server.Process().Lines()) {
    if (line.find("Event notifications do not reach the listening connection") !=
        std::string::npos) {
      ++seen.warnings;
      seen.line = line;
    }
  }
  seen.gauge = server.CallOn(adminPort, "GET", "/metrics")
                   .body.find("kestrova_events_notifications_missing 1\n") != std::string::npos;
  return seen;
}

TEST_F(EventClients, AListenerThatHearsNoNotificationsIsLoggedOnceWithTheRemedy) {
  if (ServiceDatabaseURL() == TestDatabaseURL()) {
    GTEST_SKIP() << "needs the service's database behind a pooler in transaction mode";
  }
  const std::uint16_t adminPort = FreeLoopbackPort();
  ApiServer server(KESTROVA_API_BINARY, "",
                   {"EVENTS_DATABASE_URL=" + ServiceDatabaseURL(),
                    "ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort)});
  ASSERT_TRUE(server.Process().WaitForLine(
      "Event notifications do not reach the listening connection", 15s));
  std::this_thread::sleep_for(4s);
  const Deafness seen = Observe(server, adminPort);
  EXPECT_EQ(seen.warnings, 1u);
  EXPECT_NE(seen.line.find("set EVENTS_DATABASE_URL to the database server itself"),
            std::string::npos)
      << seen.line;
  EXPECT_TRUE(seen.gauge);
  // Events still come, with the periodic read.
  const TestUser user = RegisterUser(server);
  auto stream = Open(user, {}, server);
  Sql("INSERT INTO events (kind, recipients, request_id) VALUES ('request.status', ARRAY[" +
      Id(user.id) + "::bigint], 0)");
  EXPECT_TRUE(stream->Next(3s)) << stream->Body();
}

TEST_F(EventClients, AListenerOnTheServerItselfHearsItsProbe) {
  const std::uint16_t adminPort = FreeLoopbackPort();
  ApiServer server(KESTROVA_API_BINARY, "",
                   {"EVENTS_DATABASE_URL=" + TestDatabaseURL(),
                    "ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort)});
  std::this_thread::sleep_for(4s);  // beyond the probe's time-out
  const Deafness seen = Observe(server, adminPort);
  EXPECT_EQ(seen.warnings, 0u) << seen.line;
  EXPECT_FALSE(seen.gauge);
}

}  // namespace
}  // namespace kestrova::testing
