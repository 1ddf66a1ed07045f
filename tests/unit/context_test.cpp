// A request's context: values found through its ancestors, and the
// cancellation shared by a context and all its children.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"

namespace kestrova {
namespace {

constexpr ContextKey kA{"test", "a"};
constexpr ContextKey kB{"test", "b"};
constexpr ContextKey kC{"test", "c"};

TEST(Context, ValuesAreFoundNearestFirstAndNeverInTheParent) {
  ContextPtr root = Context::Background();
  ContextPtr one = root->WithValue(kA, std::int64_t{1});
  ContextPtr two = one->WithValues(kB, std::string("b"), kA, std::int64_t{2});
  ContextPtr same = two->WithValues(kC, std::int64_t{3}, kC, std::int64_t{4});

  EXPECT_EQ(root->Value(kA), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*one->Value(kA)), 1);
  EXPECT_EQ(one->Value(kB), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*two->Value(kA)), 2);
  EXPECT_EQ(std::get<std::string>(*two->Value(kB)), "b");
  EXPECT_EQ(two->Value(kC), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*same->Value(kC)), 4) << "the second of one child wins";
  EXPECT_EQ(std::get<std::int64_t>(*same->Value(kA)), 2);
}

TEST(Context, CancellingAnyContextCancelsTheWholeTreeOnce) {
  ContextPtr root = Context::Background();
  ContextPtr child = root->WithValue(kA, std::int64_t{1});
  ContextPtr grandchild = child->WithValues(kB, std::int64_t{2}, kC, std::int64_t{3});
  int runs = 0;
  auto registration = root->OnCancel([&runs] { ++runs; });
  grandchild->Cancel();
  grandchild->Cancel();
  EXPECT_TRUE(root->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(runs, 1);
  // Registered once cancelled: runs at once.
  auto late = child->OnCancel([&runs] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// A registration made through a child still unregisters once that child is
// gone and only its ancestors are left, so a cancellation never runs a
// callback whose owner has ended.
TEST(Context, ARegistrationOutlivingItsChildStillUnregisters) {
  ContextPtr root = Context::Background();
  int runs = 0;
  {
    ContextPtr child = root->WithValue(kA, std::int64_t{1});
    Context::Registration registration = child->OnCancel([&runs] { ++runs; });
    child.reset();
  }
  auto kept = root->WithValue(kB, std::int64_t{2})->OnCancel([&runs] { runs += 10; });
  root->Cancel();
  EXPECT_EQ(runs, 10);
}

TEST(Context, ARegistrationMayOutliveEveryContext) {
  Context::Registration registration;
  int runs = 0;
  {
    ContextPtr root = Context::Background();
    registration = root->WithValue(kA, std::int64_t{1})->OnCancel([&runs] { ++runs; });
  }
  Context::Registration moved = std::move(registration);
  EXPECT_EQ(runs, 0);
}

// Callbacks are kept in place and moved as registrations come and go: each
// holds its capture (here the three owners the pool's largest carries) until
// it has run or been unregistered, and releases it exactly once.
TEST(Context, ACallbackHoldsItsCaptureUntilItRunsOrIsUnregistered) {
  ContextPtr root = Context::Background();
  auto owner = std::make_shared<int>(0);
  auto callback = [a = owner, b = owner, c = owner] { ++*a; };
  static_assert(sizeof(callback) == 48);
  std::vector<Context::Registration> registrations;
  for (int i = 0; i < 4; ++i) {
    registrations.push_back(root->OnCancel(callback));
  }
  EXPECT_EQ(owner.use_count(), 1 + 3 + 4 * 3);
  registrations.erase(registrations.begin() + 1);
  EXPECT_EQ(owner.use_count(), 1 + 3 + 3 * 3);
  root->Cancel();
  EXPECT_EQ(*owner, 3) << "each callback left runs once";
  EXPECT_EQ(owner.use_count(), 1 + 3) << "a callback that ran releases its capture";
  auto late = root->OnCancel(std::move(callback));
  EXPECT_EQ(*owner, 4);
  EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace kestrova
