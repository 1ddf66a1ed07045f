// Whether a new event stream opens: every branch of the decision, from a
// table, including the one that keeps a replaced stream's reconnect from
// pushing out the next stream and so on around.
#include <gtest/gtest.h>

#include "internal/service/event_admission.hpp"

namespace kestrova::service {
namespace {

struct Case {
  const char* name;
  AdmissionInput in;
  Admission want;
};

TEST(EventAdmission, DecidesFromTheCountsAndTheLastReplacement) {
  const Case cases[] = {
      {"room for one more",
       {.open = 10, .maxStreams = 20, .userOpen = 2, .maxStreamsPerUser = 8},
       Admission::Admitted},
      {"a first stream",
       {.open = 0, .maxStreams = 1, .userOpen = 0, .maxStreamsPerUser = 8},
       Admission::Admitted},
      {"the user at the limit makes room",
       {.open = 10, .maxStreams = 20, .userOpen = 8, .maxStreamsPerUser = 8},
       Admission::ReplaceOldest},
      {"the user at the limit, the instance full, still makes room",
       {.open = 20, .maxStreams = 20, .userOpen = 8, .maxStreamsPerUser = 8},
       Admission::ReplaceOldest},
      {"a replacement lately refuses rather than replaces again",
       {.open = 10,
        .maxStreams = 20,
        .userOpen = 8,
        .maxStreamsPerUser = 8,
        .replacedLately = true},
       Admission::UserBusy},
      {"a replacement lately does not matter below the limit",
       {.open = 10,
        .maxStreams = 20,
        .userOpen = 7,
        .maxStreamsPerUser = 8,
        .replacedLately = true},
       Admission::Admitted},
      {"the instance full",
       {.open = 20, .maxStreams = 20, .userOpen = 1, .maxStreamsPerUser = 8},
       Admission::Full},
      {"no streams at all allowed",
       {.open = 0, .maxStreams = 0, .userOpen = 0, .maxStreamsPerUser = 8},
       Admission::Full},
      {"shutting down comes first",
       {.stopped = true, .open = 0, .maxStreams = 20, .userOpen = 8, .maxStreamsPerUser = 8},
       Admission::Stopped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Admit(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::service
