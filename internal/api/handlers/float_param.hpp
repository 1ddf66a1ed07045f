// Coordinates and radii in query parameters are 64-bit floating-point texts
// in the forms that strconv.ParseFloat(s, 64) of the Go standard library
// reads, which is what the service's clients were built against.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova::handlers {

// The value of s, or nothing when s is not a floating-point text or its value
// lies beyond the 64-bit range. Accepted: decimal digits with an optional
// point and exponent ("1.5", ".5", "5.", "1e-3"), hexadecimal mantissas with a
// mandatory binary exponent ("0x1.8p1"), underscores between digits
// ("1_000.5"), an optional sign, and "Inf", "Infinity" (both may be signed)
// and "NaN" in any letter case. A value too small to represent becomes 0.
std::optional<double> parseFloat64(std::string_view s);

}  // namespace kestrova::handlers
