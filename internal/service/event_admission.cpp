#include "internal/service/event_admission.hpp"

namespace kestrova::service {

Admission Admit(const AdmissionInput& in) {
  if (in.stopped) {
    return Admission::Stopped;
  }
  if (in.userOpen >= in.maxStreamsPerUser && in.userOpen > 0) {
    // Taking the place of one of the user's own leaves the total as it is.
    return in.replacedLately ? Admission::UserBusy : Admission::ReplaceOldest;
  }
  if (in.open >= in.maxStreams) {
    return Admission::Full;
  }
  return Admission::Admitted;
}

}  // namespace kestrova::service
