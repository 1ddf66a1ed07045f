// Whether a new event stream may open: a pure decision over the counts the
// registry keeps, so that every case is plain to test.
//
// A user at their limit gets room by closing their oldest stream. That
// client reconnects after its retry delay and would push out the next one,
// and so on around: a user whose stream was closed to make room a short
// while ago is refused instead (429, which an EventSource client does not
// retry), so each replacement costs at most one refused reconnect.
#pragma once

#include <cstddef>

namespace kestrova::service {

enum class Admission {
  Admitted,       // a stream of its own
  ReplaceOldest,  // admitted, in place of the user's oldest stream
  UserBusy,       // the user has the most streams and one made room lately
  Full,           // every stream of the instance is taken
  Stopped,        // the instance is shutting down
};

struct AdmissionInput {
  bool stopped = false;
  std::size_t open = 0;  // of the instance
  std::size_t maxStreams = 0;
  std::size_t userOpen = 0;
  std::size_t maxStreamsPerUser = 0;
  // A stream of the user's was closed to make room within the hold.
  bool replacedLately = false;
};

Admission Admit(const AdmissionInput& in);

}  // namespace kestrova::service
