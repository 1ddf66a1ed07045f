// Acceptance and completion through the stored routines: success, every
// refusal, and simultaneous calls on one request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// Drives requests through acceptance and completion by calling the stored routines and comparing
// the request's state before and after. Open builds an approved request with pending responses,
// and Accepted takes it one step further to in progress; completion needs that state. Accept and
// Complete return a Result that holds an error when the call itself fails, and otherwise a row
// whose Success flag tells acceptance from refusal. Successes starts two calls together and counts
// how many won, which the last two tests expect to be one.
class RoutineCalls : public DbTest {
 protected:
  // An approved request of `requester` with one pending response per volunteer.
  struct OpenRequest {
    std::int64_t requester = 0;
    std::int64_t request = 0;
    // volunteers[i] wrote responses[i]; the tests rely on the two vectors staying parallel.
    std::vector<std::int64_t> volunteers;
    std::vector<std::int64_t> responses;
  };
  OpenRequest Open(int volunteers = 1) {
    OpenRequest out;
    out.requester = CreateUser().ID;
    out.request = CreateRequest(out.requester, CreateRequestType(), 8.0, 8.0).ID;
    // Sets the status directly and skips moderation, which these tests do not need.
    Sql("UPDATE requests SET status = 'approved' WHERE id = " + std::to_string(out.request));
    for (int i = 0; i < volunteers; ++i) {
      const std::int64_t volunteer = CreateUser().ID;
      auto response = Run(queries().CreateVolunteerResponse(ctx(), {out.request, volunteer, {}}));
      // Helpers that return a value throw on failure, because Google Test's ASSERT macros work
      // only in functions returning void.
      if (!response) {
        throw std::runtime_error("CreateVolunteerResponse: " + response.error().message());
      }
      out.volunteers.push_back(volunteer);
      out.responses.push_back(response->ID);
    }
    return out;
  }
  // An in-progress request whose first volunteer was accepted.
  OpenRequest Accepted() {
    OpenRequest out = Open();
    auto accepted = Accept(out.responses[0], out.requester);
    // Checks both levels: an error means the call did not run properly, while a false Success
    // means the routine refused. A test built on a refused acceptance would fail later with a
    // misleading message.
    if (!accepted || !accepted->Success) {
      throw std::runtime_error("acceptance failed");
    }
    return out;
  }
  Result<database::CallAcceptVolunteerResponseRow> Accept(std::int64_t response,
                                                          std::int64_t requester) {
    return Run(queries().CallAcceptVolunteerResponse(ctx(), {response, requester}));
  }
  Result<database::CallCompleteRequestWithRatingRow> Complete(std::int64_t request,
                                                              std::int64_t requester,
                                                              std::int32_t rating) {
    return Run(queries().CallCompleteRequestWithRating(ctx(), {request, requester, rating, {}}));
  }
  // concat_ws skips a NULL volunteer, so an open request gives "approved" and an accepted one,
  // say, "in_progress|7". One string comparison therefore covers both columns.
  std::string State(std::int64_t request) {
    return Sql("SELECT concat_ws('|', status, assigned_volunteer_id) FROM requests WHERE id = " +
               std::to_string(request));
  }
};

TEST_F(RoutineCalls, AcceptanceAssignsTheVolunteerAndRejectsTheOthers) {
  OpenRequest open = Open(2);
  auto result = Accept(open.responses[0], open.requester);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Success);
  EXPECT_EQ(result->Message, "Volunteer response accepted");
  EXPECT_EQ(result->RequestID, open.request);
  EXPECT_EQ(result->VolunteerID, open.volunteers[0]);
  EXPECT_EQ(State(open.request), "in_progress|" + std::to_string(open.volunteers[0]));

  auto responses = Run(queries().GetResponsesByRequest(ctx(), open.request));
  ASSERT_TRUE(responses);
  for (const auto& r : *responses) {
    // Accepting one response must settle the others too, so none stays pending once the volunteer
    // is chosen.
    EXPECT_EQ(r.Status.ResponseStatus.Label, r.ID == open.responses[0] ? "accepted" : "rejected");
  }
}

TEST_F(RoutineCalls, AcceptanceRefusalsAreResultsNotErrors) {
  // Each case starts from a request that could be accepted and breaks one condition, so the
  // expected message can have only that cause.
  struct Case {
    const char* name;
    // Prepares the request and returns the (response, requester) to call with.
    std::function<std::pair<std::int64_t, std::int64_t>(OpenRequest&)> setup;
    const char* message;
  } cases[] = {
      {"no such response",
       [](OpenRequest& o) {
         return std::pair{std::int64_t{-1}, o.requester};
       },
       "Response not found"},
      {"not the requester",
       [](OpenRequest& o) {
         // The volunteer who wrote the response calls in place of the requester, and so tries to
         // accept their own offer.
         return std::pair{o.responses[0], o.volunteers[0]};
       },
       "Only the requester can accept a response"},
      {"request still pending",
       [](OpenRequest& o) {
         Sql("UPDATE requests SET status = 'pending_moderation' WHERE id = " +
             std::to_string(o.request));
         return std::pair{o.responses[0], o.requester};
       },
       "Request is not open for acceptance"},
      {"request deleted",
       [](OpenRequest& o) {
         Sql("UPDATE requests SET deleted_at = now() WHERE id = " + std::to_string(o.request));
         return std::pair{o.responses[0], o.requester};
       },
       "Request not found"},
      {"response no longer pending",
       [](OpenRequest& o) {
         Sql("UPDATE volunteer_responses SET status = 'withdrawn' WHERE id = " +
             std::to_string(o.responses[0]));
         return std::pair{o.responses[0], o.requester};
       },
       "Response is not pending"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRequest open = Open();
    auto [response, requester] = c.setup(open);
    // Taken after setup, because some setups change the status themselves; only changes made by
    // the call itself should count.
    const std::string before = State(open.request);
    auto result = Accept(response, requester);
    // The call must succeed at the database level even though the routine says no. A refusal
    // raised as an SQL error would fail here.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->Success);
    EXPECT_EQ(result->Message, c.message);
    EXPECT_EQ(State(open.request), before);
  }
}

TEST_F(RoutineCalls, CompletionRecordsTheRatingAndUpdatesTheVolunteer) {
  OpenRequest open = Accepted();
  auto result = Complete(open.request, open.requester, 4);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Success);
  EXPECT_EQ(result->Message, "Request completed successfully");
  EXPECT_GT(result->RatingID, 0);
  // Reads the rating through the returned id, which proves that RatingID names the row just
  // written for this request.
  EXPECT_EQ(Sql("SELECT concat_ws('|', request_id, rating) FROM ratings WHERE id = " +
                std::to_string(result->RatingID)),
            std::to_string(open.request) + "|4");

  auto profile = Run(queries().GetUserProfile(ctx(), open.volunteers[0]));
  ASSERT_TRUE(profile);
  // The volunteer was newly created, so this is their first rating: the average of a single 4 is
  // 4.00, and the completed count becomes 1.
  EXPECT_EQ(ToJSON(profile->VolunteerRating), "4.00");
  EXPECT_EQ(ToJSON(profile->CompletedRequestsCount), "1");
  auto request = Run(queries().GetRequestByID(ctx(), open.request));
  ASSERT_TRUE(request);
  EXPECT_NE(ToJSON(request->CompletedAt), "null");
}

TEST_F(RoutineCalls, CompletionRefusalsAreResultsNotErrors) {
  // Each row departs from a valid completion in one respect. Ratings 0 and 6 are the nearest
  // values outside the allowed 1 to 5.
  struct Case {
    const char* name;
    bool accepted;     // whether a volunteer was accepted first
    bool asVolunteer;  // call as the volunteer instead of the requester
    bool missing;      // call for a request that does not exist
    std::int32_t rating;
    const char* message;
  } cases[] = {
      {"no such request", true, false, true, 5, "Request not found"},
      {"not the requester", true, true, false, 5, "Only the requester can complete the request"},
      {"not in progress", false, false, false, 5, "Request is not in progress"},
      {"rating too low", true, false, false, 0, "Rating must be between 1 and 5"},
      {"rating too high", true, false, false, 6, "Rating must be between 1 and 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "not in progress" case stops at an approved request; the others need an accepted
    // volunteer to get past that check.
    OpenRequest open = c.accepted ? Accepted() : Open();
    const std::string before = State(open.request);
    auto result = Complete(c.missing ? -1 : open.request,
                           c.asVolunteer ? open.volunteers[0] : open.requester, c.rating);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->Success);
    EXPECT_EQ(result->Message, c.message);
    // A refusal reports rating id 0, and the count below confirms that no rating was stored.
    EXPECT_EQ(result->RatingID, 0);
    EXPECT_EQ(State(open.request), before);
    EXPECT_EQ(
        Sql("SELECT count(*) FROM ratings WHERE request_id = " + std::to_string(open.request)),
        "0");
  }
}

// Runs both calls at the same moment on the pool and returns how many succeeded.
template <class Row>
int Successes(Task<Result<Row>> first, Task<Result<Row>> second) {
  auto& io = TestPool::Get().io();
  // Both coroutines are spawned before either result is awaited. Waiting for the first before
  // starting the second would run them one after the other and remove the contention.
  auto a = boost::asio::co_spawn(io, std::move(first), boost::asio::use_future);
  auto b = boost::asio::co_spawn(io, std::move(second), boost::asio::use_future);
  int successes = 0;
  // Iterates over pointers because futures can be moved but not copied into the list.
  for (auto* future : {&a, &b}) {
    // A call stuck on a lock ends as a test failure after 30 seconds instead of hanging the run.
    if (future->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("routine call did not finish in time");
    }
    auto result = future->get();
    // The losing call must come back as an ordinary refusal. A deadlock or other database error is
    // thrown and not counted as a mere zero.
    if (!result) {
      throw std::runtime_error("routine call failed: " + result.error().message());
    }
    successes += result->Success ? 1 : 0;
  }
  return successes;
}

TEST_F(RoutineCalls, SimultaneousAcceptancesOfOneRequestGiveOneSuccess) {
  // Whether the two calls really overlap depends on timing, so several rounds, each with a fresh
  // request, raise the chance of hitting the race.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    OpenRequest open = Open(2);
    // The calls accept different responses of the same request, so a check on the response alone
    // could not stop the second; the request's own state has to.
    EXPECT_EQ(
        Successes(
            queries().CallAcceptVolunteerResponse(ctx(), {open.responses[0], open.requester}),
            queries().CallAcceptVolunteerResponse(ctx(), {open.responses[1], open.requester})),
        1);
    // Confirms the outcome in the table, since two accepted rows would be wrong even if only one
    // call had reported success.
    EXPECT_EQ(Sql("SELECT count(*) FROM volunteer_responses WHERE status = 'accepted' AND "
                  "request_id = " +
                  std::to_string(open.request)),
              "1");
  }
}

TEST_F(RoutineCalls, SimultaneousCompletionsOfOneRequestGiveOneSuccess) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    OpenRequest open = Accepted();
    // Either call may win, so the test does not look at whether 5 or 3 was stored, only that there
    // is one rating.
    EXPECT_EQ(
        Successes(
            queries().CallCompleteRequestWithRating(ctx(), {open.request, open.requester, 5, {}}),
            queries().CallCompleteRequestWithRating(ctx(), {open.request, open.requester, 3, {}})),
        1);
    EXPECT_EQ(
        Sql("SELECT count(*) FROM ratings WHERE request_id = " + std::to_string(open.request)),
        "1");
    // Accepted creates a new volunteer each round, so the count starts afresh. If both completions
    // had been applied, it would read 2.
    auto profile = Run(queries().GetUserProfile(ctx(), open.volunteers[0]));
    ASSERT_TRUE(profile);
    EXPECT_EQ(ToJSON(profile->CompletedRequestsCount), "1");
  }
}

}  // namespace
}  // namespace kestrova::testing
