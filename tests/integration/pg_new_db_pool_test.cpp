// Opening the service's pool: fixed settings, a first ping, and the error
// prefixes of each failing step.
#include <gtest/gtest.h>

#include "internal/config/db_pool.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

class PgNewDBPoolTest : public PgFixture {
 protected:
  Result<std::unique_ptr<Database>> NewPool(std::string url) {
    return Run([url]() -> Task<Result<std::unique_ptr<Database>>> {
      auto ctx = Context::Background();
      co_return co_await config::NewDBPool(*ctx, url);
    }());
  }
};

TEST_F(PgNewDBPoolTest, OpensAPoolWithTheFixedSettings) {
  auto pool = NewPool(URL("&pool_max_conns=2&pool_min_conns=0"));
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ((*pool)->Config().primary.maxConns, 25);
  EXPECT_EQ((*pool)->Config().primary.minConns, 5);
  // The minimum is kept open in the background.
  EXPECT_TRUE(Eventually([&] { return Backends() >= 5; }));
  (*pool)->Close();
  EXPECT_TRUE(Eventually([&] { return Backends() == 0; }));
}

TEST_F(PgNewDBPoolTest, EachFailingStepHasItsPrefix) {
  auto unparsable = NewPool("postgres://h/db?bogus=1");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(),
            "failed to parse database URL: invalid URI query parameter: \"bogus\"");

  auto unreachable = NewPool("postgres://postgres@127.0.0.1:1/pg_test");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message().rfind(
                "failed to ping database: connection to server at \"127.0.0.1\", port 1 failed: "
                "Connection refused",
                0),
            0u)
      << unreachable.error().message();
  // libpq's hint on the next line is folded in: the error is one log line.
  EXPECT_EQ(unreachable.error().message().find('\n'), std::string::npos)
      << unreachable.error().message();
  EXPECT_NE(unreachable.error().message().find("refused Is the server running"), std::string::npos)
      << unreachable.error().message();
}

}  // namespace
}  // namespace kestrova::pg
