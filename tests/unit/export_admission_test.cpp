// One export per account at a time and one start per interval.
#include "internal/service/export_admission.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;

TEST(ExportAdmission, OneAtATimeAndOnePerInterval) {
  ExportAdmission admission(60s);
  const auto t0 = ExportAdmission::Clock::time_point() + 1000s;
  EXPECT_TRUE(admission.Admit(1, t0).admitted);
  // Another account is not held up by the first.
  EXPECT_TRUE(admission.Admit(2, t0).admitted);

  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool finished;
    bool admitted;
    std::int64_t retryAfter;
  };
  const Case cases[] = {
      {"at once, still running", 0ms, false, false, 60},
      {"half a second later", 500ms, false, false, 60},
      {"past the interval, still running", 90s, false, false, 1},
      {"finished, within the interval", 59'001ms, true, false, 1},
      {"finished, the interval over", 60s, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportAdmission fresh(60s);
    ASSERT_TRUE(fresh.Admit(7, t0).admitted);
    if (c.finished) {
      fresh.Finish(7);
    }
    const auto decision = fresh.Admit(7, t0 + c.after);
    EXPECT_EQ(decision.admitted, c.admitted);
    EXPECT_EQ(decision.retryAfterSeconds, c.retryAfter);
  }
}

TEST(ExportAdmission, ForgetsAccountsWhoseIntervalIsOver) {
  ExportAdmission admission(60s);
  const auto t0 = ExportAdmission::Clock::time_point() + 1000s;
  for (std::int64_t user = 0; user < 1000; ++user) {
    ASSERT_TRUE(admission.Admit(user, t0).admitted);
    admission.Finish(user);
  }
  // Long after, every account may start again, and again only once.
  EXPECT_TRUE(admission.Admit(5, t0 + 61s).admitted);
  EXPECT_FALSE(admission.Admit(5, t0 + 62s).admitted);
  EXPECT_TRUE(admission.Admit(999, t0 + 61s).admitted);
}

}  // namespace
}  // namespace kestrova::service
