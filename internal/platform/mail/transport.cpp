#include "internal/platform/mail/transport.hpp"

namespace kestrova::mail {

std::string_view ReasonLabel(FailureReason reason) {
  switch (reason) {
    case FailureReason::None:
      return "none";
    case FailureReason::InvalidRecipient:
      return "invalid_recipient";
    case FailureReason::Connection:
      return "connection";
    case FailureReason::Tls:
      return "tls";
    case FailureReason::Authentication:
      return "authentication";
    case FailureReason::Deferred:
      return "deferred";
    case FailureReason::Rejected:
      return "rejected";
    case FailureReason::Storage:
      return "storage";
  }
  return "none";
}

}  // namespace kestrova::mail
