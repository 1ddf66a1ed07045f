// A statement's parameter list, which a thread keeps once the statement is
// done and hands to its next one.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/pg/codec.hpp"

namespace kestrova::pg {
namespace {

// A list handed on holds only its new statement's values, whatever it held.
TEST(PgParams, AListHandedOnHoldsOnlyItsNewStatementsValues) {
  for (int round = 0; round < 3; ++round) {
    {
      Params done = MakeParams(std::int64_t{7}, std::string_view("seven"), true);
      ASSERT_EQ(done.size(), 3u);
    }
    Params next = MakeParams(std::int64_t{8});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next.at(0), std::optional<std::string>("8"));
    EXPECT_EQ(MakeParams().size(), 0u);
  }
}

// A list that outlives its thread's spare lists (one made before them, held
// by the thread itself) is freed on its own at the thread's end.
TEST(PgParams, AListOutlivingItsThreadsSpareListsIsFreedOnItsOwn) {
  std::thread([] {
    thread_local Params kept;  // made before the thread's spare lists
    kept.AddText("kept");
    Params used = MakeParams(std::int64_t{1});
    EXPECT_EQ(used.size(), 1u);
  }).join();
  SUCCEED();
}

}  // namespace
}  // namespace kestrova::pg
