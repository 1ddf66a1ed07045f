// The desired completion date of a new help request, as clients send it:
// an RFC 3339 date-time ("2025-03-01T18:30:00Z", "2025-03-01T18:30:00.5+02:00")
// or a plain calendar date ("2025-03-01", taken as midnight UTC).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/database/types.hpp"
#include "internal/platform/error.hpp"

namespace kestrova::service {

// The date as a timestamp; no text or an empty one gives an absent (not
// Valid) timestamp. Any other text fails with "invalid desired_completion_date".
Result<database::Timestamp> parseDesiredCompletionDate(const std::optional<std::string>& text);

}  // namespace kestrova::service
