#include "internal/platform/pg/retry_policy.hpp"

#include <algorithm>

#include "internal/platform/pg/errors.hpp"

namespace kestrova::pg {

Failure Classify(const Error& error) {
  if (error.Is(ErrCanceled) || error.Is(ErrPoolClosed)) {
    return Failure::kGone;
  }
  if (error.Is(ErrNotSent)) {
    return Failure::kUnsent;
  }
  if (Unreachable(error)) {
    return Failure::kLost;
  }
  const std::string_view code = SqlState(error);
  return code == "26000" || code == "0A000" ? Failure::kPlanLost : Failure::kRefused;
}

Decision NextAttempt(const RetryPolicy& policy, const Statement& stmt, Failure failure,
                     Attempts attempts, std::chrono::nanoseconds elapsed) {
  const std::chrono::milliseconds pause = std::min<std::chrono::milliseconds>(
      policy.firstPause * (1 << std::clamp(attempts.made - 1, 0, 16)), policy.longestPause);
  const bool inWindow = elapsed + pause < policy.window;
  switch (failure) {
    case Failure::kRefused:
    case Failure::kGone:
      return {};
    case Failure::kPlanLost:
      // Each such failure retires the connection that had it (or makes it
      // forget the name), so the count bounds the attempts.
      if (!stmt.name.empty() && attempts.preparedAgain < policy.mostPreparesAgain) {
        return {Next::kPrepareAgain, {}};
      }
      return {};
    case Failure::kUnsent:
      // Its connection broke before it was sent: another one may be sound.
      if (attempts.made == 1) {
        return {Next::kAtOnce, {}};
      }
      break;
    case Failure::kLost:
      if (!stmt.readOnly) {
        return {};  // it may have taken effect
      }
      break;
  }
  if (!inWindow) {
    return {};
  }
  return {Next::kAfterPause, pause};
}

}  // namespace kestrova::pg
