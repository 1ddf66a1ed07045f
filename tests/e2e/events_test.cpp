// GET /api/v1/events against the real binary and database: who hears of
// what, resuming after a gap, transactions that commit in reverse order, a
// second instance, the listening connection killed, and how streams end.

#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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

// "kind data" of each event, the form the expectations are written in.
std::vector<std::string> Seen(const std::vector<ServerSentEvent>& events) {
  std::vector<std::string> seen;
  for (const auto& e : events) {
    seen.push_back(e.event + " " + e.data);
  }
  return seen;
}

std::string Id(std::int64_t id) {
  return std::to_string(id);
}

class Events : public RequestsE2E {
 protected:
  static std::unique_ptr<EventStreamClient> Open(const TestUser& user,
                                                 std::string_view lastEventID = {},
                                                 const ApiServer& server = Api()) {
    auto stream = std::make_unique<EventStreamClient>(server.Port(), user.accessToken, lastEventID);
    // The stream is registered before its first bytes (the retry field) go out.
    EXPECT_EQ(stream->Status(), 200) << stream->Body();
    return stream;
  }

  // A request of user's, approved by moderator.
  static std::int64_t ApprovedRequest(const TestUser& user, const TestUser& moderator) {
    const std::int64_t id = CreateRequestAt(user, OceanPoint());
    EXPECT_EQ(Post(moderator, "/api/v1/moderation/requests/" + Id(id) + "/approve", "{}").status,
              200);
    return id;
  }

  // A request of user's approved while a stream of the user's was open, and
  // the event the stream got for it; the stream is closed again.
  static std::pair<std::int64_t, std::optional<ServerSentEvent>> SeenApproval(
      const TestUser& user, const TestUser& moderator) {
    auto stream = Open(user);
    const std::int64_t id = ApprovedRequest(user, moderator);
    return {id, stream->Next()};
  }

  // Events of a moderator's stream about one request only: other suites
  // create requests that every moderator hears of.
  static std::vector<std::string> About(EventStreamClient& stream, std::int64_t requestID,
                                        std::size_t count) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::string mark = "{\"request_id\":" + Id(requestID);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      auto event = stream.Next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (event && event->data.starts_with(mark) &&
          (event->data.size() == mark.size() + 1 || event->data[mark.size()] == ',')) {
        seen.push_back(event->event + " " + event->data);
      }
    }
    return seen;
  }
};

TEST_F(Events, AnswersAStreamWithTheEventStreamHeaders) {
  const TestUser user = NewUser();
  auto stream = Open(user);
  EXPECT_EQ(stream->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(stream->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(stream->Header("Content-Length"), "");
  EXPECT_FALSE(stream->Next(200ms));
  EXPECT_TRUE(stream->Body().starts_with("retry: 3000\n\nid: ")) << stream->Body();
  EXPECT_FALSE(stream->LastEventID().empty());

  EventStreamClient anonymous(Api().Port(), "");
  EXPECT_EQ(anonymous.Status(), 401);
  EXPECT_EQ(anonymous.Body(), ErrorBody("authorization header required"));
  anonymous.Record();
}

TEST_F(Events, EachKindReachesItsRecipientsAndNoOneElse) {
  const TestUser requester = NewUser();
  const TestUser volunteer = NewUser();
  const TestUser bystander = NewUser();  // responds to nothing, moderates nothing
  const TestUser moderator = NewModerator();
  auto forRequester = Open(requester);
  auto forVolunteer = Open(volunteer);
  auto forBystander = Open(bystander);
  auto forModerator = Open(moderator);

  const std::int64_t id = CreateRequestAt(requester, OceanPoint());
  const std::string request = Id(id);
  ASSERT_EQ(Post(moderator, "/api/v1/moderation/requests/" + request + "/approve", "{}").status,
            200);
  ApiResponse response = Post(volunteer, "/api/v1/requests/" + request + "/responses", "{}");
  ASSERT_EQ(response.status, 201) << response.body;
  const std::string responseID = Id(response.Json().as_object().at("id").as_int64());
  ASSERT_EQ(
      Post(requester, "/api/v1/requests/" + request + "/responses/" + responseID + "/accept", "")
          .status,
      200);
  ASSERT_EQ(Post(requester, "/api/v1/requests/" + request + "/complete", "{\"rating\":5}").status,
            200);

  EXPECT_EQ(
      Seen(forRequester->Take(4)),
      (std::vector<std::string>{
          "request.status {\"request_id\":" + request + ",\"status\":\"approved\"}",
          "response.created {\"request_id\":" + request + ",\"response_id\":" + responseID + "}",
          "request.status {\"request_id\":" + request + ",\"status\":\"in_progress\"}",
          "request.status {\"request_id\":" + request + ",\"status\":\"completed\"}"}));
  EXPECT_EQ(
      Seen(forVolunteer->Take(2)),
      (std::vector<std::string>{
          "response.accepted {\"request_id\":" + request + ",\"response_id\":" + responseID + "}",
          "request.status {\"request_id\":" + request + ",\"status\":\"completed\"}"}));
  EXPECT_EQ(About(*forModerator, id, 2),
            (std::vector<std::string>{
                "moderation.pending {\"request_id\":" + request + "}",
                "moderation.decided {\"request_id\":" + request + ",\"status\":\"approved\"}"}));
  // Everything has been delivered by now: nothing more comes to anyone.
  EXPECT_FALSE(forRequester->Next(300ms));
  EXPECT_FALSE(forVolunteer->Next(0ms));
  EXPECT_FALSE(forBystander->Next(0ms)) << forBystander->Body();
  forRequester->Close();
  forRequester->Record();
}

TEST_F(Events, ResumesAfterAGapWithEveryMissedEventOnce) {
  const TestUser requester = NewUser();
  const TestUser moderator = NewModerator();
  const auto [id, approved] = SeenApproval(requester, moderator);
  ASSERT_TRUE(approved);

  // While the client is away: two volunteers respond.
  const TestUser a = NewUser();
  const TestUser b = NewUser();
  ASSERT_EQ(Post(a, "/api/v1/requests/" + Id(id) + "/responses", "{}").status, 201);
  ASSERT_EQ(Post(b, "/api/v1/requests/" + Id(id) + "/responses", "{}").status, 201);

  auto resumed =
      std::make_unique<EventStreamClient>(Api().Port(), requester.accessToken, approved->id);
  std::vector<ServerSentEvent> missed = resumed->Take(2);
  ASSERT_EQ(missed.size(), 2u) << resumed->Body();
  EXPECT_EQ(missed[0].event, "response.created");
  EXPECT_EQ(missed[1].event, "response.created");
  EXPECT_LT(std::stoll(approved->id), std::stoll(missed[0].id));
  // Then live, and nothing twice.
  const TestUser c = NewUser();
  ASSERT_EQ(Post(c, "/api/v1/requests/" + Id(id) + "/responses", "{}").status, 201);
  std::vector<ServerSentEvent> live = resumed->Take(2, 1s);
  ASSERT_EQ(live.size(), 1u) << resumed->Body();
  EXPECT_NE(live[0].id, missed[0].id);
  EXPECT_NE(live[0].id, missed[1].id);
}

TEST_F(Events, ALastEventIDThatNamesNothingGivesLiveEventsOrAReset) {
  const TestUser requester = NewUser();
  const TestUser moderator = NewModerator();
  const auto [id, approved] = SeenApproval(requester, moderator);
  ASSERT_TRUE(approved);

  // Not a decimal id, or beyond the newest: live events only.
  for (std::string_view last : {"abc", "-1", "12x", "99999999999999"}) {
    SCOPED_TRACE(last);
    auto stream = Open(requester, last);
    EXPECT_FALSE(stream->Next(200ms)) << stream->Body();
  }

  // An id that is gone (as after the retention) asks the client to refetch, once.
  Sql("DELETE FROM events WHERE id = " + approved->id);
  auto stream =
      std::make_unique<EventStreamClient>(Api().Port(), requester.accessToken, approved->id);
  auto reset = stream->Next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->event, "reset");
  EXPECT_EQ(reset->data, "{}");
  const TestUser volunteer = NewUser();
  ASSERT_EQ(Post(volunteer, "/api/v1/requests/" + Id(id) + "/responses", "{}").status, 201);
  auto next = stream->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->event, "response.created");
}

// A session of its own on the test database, for transactions held open.
class Session : public PgSession {
 public:
  Session() : PgSession(TestDatabaseURL()) {}
};

TEST_F(Events, TransactionsCommittingInReverseOrderLoseNothing) {
  const TestUser requester = NewUser();
  const std::int64_t early = CreateRequestAt(requester, OceanPoint());
  const std::int64_t late = CreateRequestAt(requester, OceanPoint());
  auto stream = Open(requester);
  auto approve = [](std::int64_t id) {
    return "UPDATE requests SET status = 'approved' WHERE id = " + Id(id);
  };

  // The first transaction takes the smaller event id but commits last.
  Session first;
  Session second;
  first.Run("BEGIN");
  first.Run(approve(early));
  second.Run("BEGIN");
  second.Run(approve(late));
  second.Run("COMMIT");
  const std::string lateEvent =
      "request.status {\"request_id\":" + Id(late) + ",\"status\":\"approved\"}";
  const std::string earlyEvent =
      "request.status {\"request_id\":" + Id(early) + ",\"status\":\"approved\"}";
  // The later event comes at once; the earlier when its transaction commits.
  std::vector<ServerSentEvent> events = stream->Take(1, 3s);
  ASSERT_EQ(Seen(events), (std::vector<std::string>{lateEvent})) << stream->Body();
  const std::string afterLate = events[0].id;
  // Opened now, a stream waits for the earlier transaction too.
  auto opened = Open(requester);
  first.Run("COMMIT");
  std::vector<ServerSentEvent> more = stream->Take(2, 3s);
  ASSERT_EQ(Seen(more), (std::vector<std::string>{earlyEvent})) << stream->Body();
  EXPECT_EQ(Seen(opened->Take(2, 1s)), (std::vector<std::string>{earlyEvent}));

  // Resuming from the later gives the earlier exactly once; from the
  // earlier, nothing; from the later's plain event id, as a client of an
  // older instance holds it, nothing either: that id stood for every event
  // before it.
  const std::pair<std::string, std::vector<std::string>> resumes[] = {
      {afterLate, {earlyEvent}},
      {more[0].id, {}},
      {afterLate.substr(0, afterLate.find('.')), {}},
  };
  for (const auto& [from, want] : resumes) {
    auto resumed = std::make_unique<EventStreamClient>(Api().Port(), requester.accessToken, from);
    EXPECT_EQ(Seen(resumed->Take(2, 1s)), want) << from;
  }
}

TEST_F(Events, AChangeThroughOneInstanceReachesStreamsOnAnother) {
  ApiServer other(KESTROVA_API_BINARY);
  const TestUser requester = NewUser();
  const TestUser moderator = NewModerator();
  auto stream = Open(requester, {}, other);
  const std::int64_t id = ApprovedRequest(requester, moderator);
  EXPECT_EQ(Seen(stream->Take(1)),
            (std::vector<std::string>{"request.status {\"request_id\":" + Id(id) +
                                      ",\"status\":\"approved\"}"}));
}

TEST_F(Events, ListeningConnectionKilledCatchesUpWithWhatHappenedMeanwhile) {
  const std::string name = "kestrova-events-" + std::to_string(::getpid());
  const std::string url = TestDatabaseURL();
  const std::uint16_t adminPort = FreeLoopbackPort();
  ApiServer server(
      KESTROVA_API_BINARY, "",
      {"DATABASE_LISTEN_URL=" + url + (url.find('?') == std::string::npos ? "?" : "&") +
           "application_name=" + name,
       "ADMIN_ADDR=127.0.0.1:" + std::to_string(adminPort)});
  const std::string listener =
      "SELECT pid FROM pg_stat_activity WHERE application_name = '" + name + "'";
  const TestUser requester = NewUser();
  const TestUser moderator = NewModerator();
  const std::int64_t id = CreateRequestAt(requester, OceanPoint());
  auto stream = Open(requester, {}, server);
  std::string before = Sql(listener);
  for (int i = 0; i < 100 && before.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    before = Sql(listener);
  }
  ASSERT_FALSE(before.empty());

  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + name +
      "'");
  ASSERT_EQ(Post(moderator, "/api/v1/moderation/requests/" + Id(id) + "/approve", "{}").status,
            200);
  ASSERT_EQ(Post(NewUser(), "/api/v1/requests/" + Id(id) + "/responses", "{}").status, 201);
  EXPECT_EQ(Seen(stream->Take(2)).size(), 2u) << stream->Body();

  // It listens again, on a new session, and counts the reconnect.
  std::string after;
  for (int i = 0; i < 100 && (after.empty() || after == before); ++i) {
    std::this_thread::sleep_for(50ms);
    after = Sql(listener);
  }
  EXPECT_NE(after, before);
  EXPECT_FALSE(after.empty());
  ApiResponse metrics = server.CallOn(adminPort, "GET", "/metrics");
  EXPECT_NE(metrics.body.find("kestrova_events_listener_reconnects_total 1\n"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("kestrova_event_streams_open 1\n"), std::string::npos);
}

TEST_F(Events, StreamsAreBoundedPerUserAndInAll) {
  ApiServer server(
      KESTROVA_API_BINARY, "",
      {"EVENTS_MAX_STREAMS_PER_USER=2", "EVENTS_MAX_STREAMS=3", "EVENTS_HEARTBEAT=200ms"});
  const TestUser one = NewUser();
  const TestUser two = NewUser();
  auto oldest = Open(one, {}, server);
  auto newer = Open(one, {}, server);
  auto third = Open(one, {}, server);
  // The user's oldest stream made room for the newest.
  EXPECT_TRUE(oldest->EndsWithin(2s));
  EXPECT_FALSE(newer->EndsWithin(0ms));

  auto another = Open(two, {}, server);
  EventStreamClient refused(server.Port(), two.accessToken);
  EXPECT_EQ(refused.Status(), 503);
  EXPECT_EQ(refused.Body(), ErrorBody("too many open event streams"));
  refused.Record();

  // A quiet stream carries a comment now and then.
  EXPECT_FALSE(another->Next(600ms));
  EXPECT_NE(std::find(another->Other().begin(), another->Other().end(), ": keep-alive"),
            another->Other().end())
      << another->Body();
}

TEST_F(Events, AStreamEndsWhenItsTokenExpires) {
  ApiServer server(KESTROVA_API_BINARY, "", {"JWT_ACCESS_TOKEN_EXPIRY=2s"});
  const TestUser user = RegisterUser(server);
  EventStreamClient stream(server.Port(), user.accessToken);
  ASSERT_EQ(stream.Status(), 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stream.EndsWithin(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // One access-log line for the stream, when it ended, with its duration.
  auto line = server.Process().WaitForLine("GET /api/v1/events 200 ", 2s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("s")) << *line;
}

TEST_F(Events, ShutdownEndsStreamsAtOnceAndExitsZero) {
  auto server = std::make_unique<ApiServer>(KESTROVA_API_BINARY);
  const TestUser user = RegisterUser(*server);
  EventStreamClient stream(server->Port(), user.accessToken);
  ASSERT_EQ(stream.Status(), 200);
  ASSERT_TRUE(AwaitSignalsCaught(server->Process().Pid(), 5s));
  const auto start = std::chrono::steady_clock::now();
  server->Process().Signal(SIGTERM);
  EXPECT_TRUE(stream.EndsWithin(3s));
  EXPECT_EQ(server->Process().Wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(server->Process().WaitForLine("Server stopped gracefully", 1s));
}

}  // namespace
}  // namespace kestrova::testing
