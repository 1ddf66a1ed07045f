// The session settings the service's texts rely on (TimeZone UTC, DateStyle
// ISO, client_encoding UTF8) are in force on every server connection that
// runs its statements, also behind a transaction-mode pooler that refuses the
// startup parameter "options" (scripts/test runs this suite once more with
// KESTROVA_TEST_SERVICE_DATABASE_URL naming such a PgBouncer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/integration/pg_fixture.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/support.hpp"

namespace kestrova::pg {
namespace {

// url with its database name replaced by name.
std::string WithDatabase(const std::string& url, const std::string& name) {
  const std::size_t slash = url.find('/', url.find("://") + 3);
  const std::size_t query = url.find('?', slash);
  return url.substr(0, slash + 1) + name + (query == std::string::npos ? "" : url.substr(query));
}

class PgSessionSettings : public PgFixture {
 protected:
  // A database whose own defaults differ in all three settings, so that only
  // what each session asks for can make them right.
  void SetUp() override {
    PgFixture::SetUp();
    testing::Sql("CREATE DATABASE " + database_);
    testing::Sql("ALTER DATABASE " + database_ + " SET TimeZone = 'Pacific/Chatham'");
    testing::Sql("ALTER DATABASE " + database_ + " SET DateStyle = 'SQL, DMY'");
    testing::Sql("ALTER DATABASE " + database_ + " SET client_encoding = 'LATIN1'");
  }
  void TearDown() override {
    PgFixture::TearDown();
    testing::Sql("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  const std::string database_ = "kestrova_session_" + std::to_string(::getpid());
};

TEST_F(PgSessionSettings, ReachEveryServerConnection) {
  // Unnamed statements, as behind a pooler in transaction mode.
  auto pool = Open(WithDatabase(testing::ServiceDatabaseURL(), database_), StatementMode::Unnamed);
  // Statements that overlap in time each hold a server connection of their own.
  constexpr int kAtOnce = 6;
  const Statement settings{
      .name = "",
      .text =
          "SELECT current_setting('TimeZone') || '|' || current_setting('DateStyle') || '|' || "
          "current_setting('client_encoding') || '|' || pg_backend_pid() FROM pg_sleep(0.2)"};
  std::set<std::string> backends;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<Result<std::string>>> answers;
    for (int i = 0; i < kAtOnce; ++i) {
      answers.push_back(boost::asio::co_spawn(
          io_,
          [&]() -> Task<Result<std::string>> {
            auto ctx = Context::Background();
            auto row = co_await pool->QueryRow(*ctx, settings, {});
            std::string text;
            if (auto read = row.Scan(text); !read) {
              co_return std::unexpected(read.error());
            }
            co_return text;
          },
          boost::asio::use_future));
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto text = answer.get();
      ASSERT_TRUE(text) << text.error().message();
      // TimeZone|DateStyle|client_encoding|backend; the date order part of
      // DateStyle is the server's.
      std::vector<std::string> parts;
      for (std::size_t from = 0, bar = 0; bar != std::string::npos; from = bar + 1) {
        bar = text->find('|', from);
        parts.push_back(text->substr(from, bar == std::string::npos ? bar : bar - from));
      }
      ASSERT_EQ(parts.size(), 4u) << *text;
      EXPECT_EQ(parts[0], "UTC") << *text;
      EXPECT_TRUE(parts[1].starts_with("ISO, ")) << *text;
      EXPECT_EQ(parts[2], "UTF8") << *text;
      backends.insert(parts[3]);
    }
  }
  EXPECT_GE(backends.size(), 2u) << "the statements ran on one server connection only";
}

}  // namespace
}  // namespace kestrova::pg
