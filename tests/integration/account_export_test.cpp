// The export document read a few rows at a time: pages and sends as small
// as they go, so every page boundary and every send split is crossed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/repository/repository.hpp"
#include "internal/service/account_erasure_service.hpp"
#include "internal/service/account_export_service.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

// Keeps every byte and how many sends brought them.
class StringSink final : public service::ExportSink {
 public:
  Task<bool> Write(std::string_view bytes) override {
    text.append(bytes);
    ++sends;
    co_return !refuse;
  }
  std::string text;
  int sends = 0;
  bool refuse = false;
};

// At its first send, with the export's first page read and the others not,
// has another session commit a change.
class ChangingSink final : public service::ExportSink {
 public:
  explicit ChangingSink(std::string change) : change_(std::move(change)) {}
  Task<bool> Write(std::string_view bytes) override {
    if (sends++ == 0) {
      Sql(change_);
    }
    text.append(bytes);
    co_return true;
  }
  std::string text;
  int sends = 0;

 private:
  const std::string change_;
};

class AccountExport : public DbTest {
 protected:
  repository::Repository repo_ = repository::New(TestPool::Get().pool());
  service::AccountExportService exporter_ = service::NewAccountExportService(
      repo_.User, repo_.Account, service::ExportOptions{.pageRows = 2, .sendBytes = 1});

  static std::vector<std::int64_t> ids(const boost::json::array& list) {
    std::vector<std::int64_t> out;
    for (const auto& item : list) {
      out.push_back(item.as_object().at("id").as_int64());
    }
    return out;
  }
  static std::string id(std::int64_t value) { return std::to_string(value); }
};

TEST_F(AccountExport, PagesJoinIntoOneDocument) {
  auto user = CreateUser();
  auto volunteer = CreateUser();
  const std::int64_t type = CreateRequestType();
  std::vector<std::int64_t> requests;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(CreateRequest(user.ID, type, 7.0 + i, 7.0).ID);
  }
  // Responses to the second and the last request only, the last one two.
  auto other = CreateUser();
  Sql("INSERT INTO volunteer_responses (request_id, volunteer_id, message) VALUES (" +
      id(requests[1]) + ", " + id(volunteer.ID) + ", 'private words'), (" + id(requests[4]) + ", " +
      id(volunteer.ID) + ", 'more private words'), (" + id(requests[4]) + ", " + id(other.ID) +
      ", 'and more')");
  const std::int64_t theirs = CreateRequest(other.ID, type, 8.0, 8.0).ID;
  for (int i = 0; i < 3; ++i) {
    Sql("INSERT INTO refresh_tokens (user_id, token, expires_at) VALUES (" + id(user.ID) +
        ", 'secret-token-" + UniqueSuffix() + "', now() + interval '1 day')");
  }
  Sql("INSERT INTO volunteer_responses (request_id, volunteer_id, message) VALUES (" + id(theirs) +
      ", " + id(user.ID) + ", 'my offer')");

  StringSink sink;
  ASSERT_TRUE(Run(exporter_.Export(ctx(), user.ID, sink)));
  EXPECT_GT(sink.sends, 5);
  ASSERT_TRUE(sink.text.ends_with("}\n"));
  const auto doc = boost::json::parse(sink.text).as_object();
  std::vector<std::string> keys;
  for (const auto& member : doc) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"user", "roles", "requests", "responses", "ratings_given",
                                      "ratings_received", "sessions", "exported_at"}));
  EXPECT_EQ(ids(doc.at("requests").as_array()), requests);
  std::vector<std::size_t> answered;
  for (const auto& request : doc.at("requests").as_array()) {
    const auto& responses = request.as_object().at("responses").as_array();
    answered.push_back(responses.size());
    for (const auto& response : responses) {
      EXPECT_EQ(response.as_object().at("request_id"), request.as_object().at("id"));
    }
  }
  EXPECT_EQ(answered, (std::vector<std::size_t>{0, 1, 0, 0, 2}));
  EXPECT_EQ(doc.at("responses").as_array().size(), 1u);
  EXPECT_EQ(doc.at("sessions").as_array().size(), 3u);
  // Of other people only ids and names; no token in any form.
  EXPECT_EQ(sink.text.find("private words"), std::string::npos);
  EXPECT_EQ(sink.text.find(volunteer.Email), std::string::npos);
  EXPECT_EQ(sink.text.find("secret-token"), std::string::npos);
  EXPECT_EQ(sink.text.find("password_hash"), std::string::npos);
}

TEST_F(AccountExport, UnknownAccountSendsNothingAndABrokenSinkStops) {
  StringSink nothing;
  auto missing = Run(exporter_.Export(ctx(), -1, nothing));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(service::ErrAccountNotFound));
  EXPECT_EQ(nothing.sends, 0);

  auto user = CreateUser();
  StringSink broken;
  broken.refuse = true;
  auto stopped = Run(exporter_.Export(ctx(), user.ID, broken));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(broken.sends, 1);
  const pg::Pool::Stats stats = TestPool::Get().pool().Stat();
  EXPECT_EQ(stats.idle, stats.total);
}

TEST_F(AccountExport, AChangeCommittedMeanwhileIsInItWholeOrNotAtAll) {
  auto user = CreateUser();
  const std::int64_t type = CreateRequestType();
  std::vector<std::int64_t> requests;
  std::vector<std::string> given;
  for (int i = 0; i < 5; ++i) {
    auto request = CreateRequest(user.ID, type, 7.0 + i, 7.0);
    requests.push_back(request.ID);
    given.push_back(request.Title);
  }
  // One change to the first request, read before it, and to the last and the
  // sessions, read after.
  const std::string change =
      "BEGIN; UPDATE requests SET title = 'changed' WHERE id IN (" + id(requests.front()) + ", " +
      id(requests.back()) + "); INSERT INTO refresh_tokens (user_id, token, expires_at) VALUES (" +
      id(user.ID) + ", 'token-" + UniqueSuffix() + "', now() + interval '1 day'); COMMIT";
  auto titles = [](const boost::json::object& doc) {
    std::vector<std::string> out;
    for (const auto& request : doc.at("requests").as_array()) {
      out.emplace_back(request.as_object().at("title").as_string());
    }
    return out;
  };

  ChangingSink during(change);
  ASSERT_TRUE(Run(exporter_.Export(ctx(), user.ID, during)));
  ASSERT_GT(during.sends, 1);
  const auto before = boost::json::parse(during.text).as_object();
  EXPECT_EQ(titles(before), given);
  EXPECT_TRUE(before.at("sessions").as_array().empty());
  // No connection is left with the snapshot.
  const pg::Pool::Stats stats = TestPool::Get().pool().Stat();
  EXPECT_EQ(stats.idle, stats.total);

  StringSink after;
  ASSERT_TRUE(Run(exporter_.Export(ctx(), user.ID, after)));
  const auto now = boost::json::parse(after.text).as_object();
  given.front() = given.back() = "changed";
  EXPECT_EQ(titles(now), given);
  EXPECT_EQ(now.at("sessions").as_array().size(), 1u);
}

}  // namespace
}  // namespace kestrova::testing
