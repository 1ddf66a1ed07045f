// The settings' duration parser. Properties: whatever parses is written back
// in the access log's form, and that text parses to the same duration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/env/duration.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrova::fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kestrova::env::ParseDuration(text);
  if (!parsed) {
    return 0;
  }
  const std::string formatted = kestrova::env::FormatDuration(*parsed);
  const auto reparsed = kestrova::env::ParseDuration(formatted);
  Check(reparsed.has_value(), "a written duration parses", formatted);
  Check(*reparsed == *parsed, "a written duration parses to the same value", formatted);
  return 0;
}
