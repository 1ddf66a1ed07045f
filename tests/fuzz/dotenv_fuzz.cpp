// The .env parser (what LoadDotEnv reads before it sets anything).
// Properties: names are variable names; a refusal names a line of the text;
// the assignments written back as double-quoted values parse to the same
// assignments.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/env/dotenv.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kestrova::fuzz::Check;

// The first character must be a letter or an underscore; later ones may also be digits or dots, so
// "A.1" passes and "1A" does not. The empty check comes first because name[0] needs a character.
bool IsName(std::string_view name) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  return !name.empty() && start(name[0]) && std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return start(c) || (c >= '0' && c <= '9') || c == '.';
  });
}

// Keeps each value on one line of the written text: a line feed becomes a backslash and an n.
// Bytes without a case of their own are copied as they are.
std::string DoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      // Without the doubling, a value made of a backslash and an n would read back as a line feed.
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kestrova::env::ParseDotEnv(text);
  if (!parsed) {
    const std::string& message = parsed.error().message();
    constexpr std::string_view kPrefix = "malformed .env line ";
    Check(message.starts_with(kPrefix), "a refusal says it is malformed", message);
    std::size_t line = 0;
    // Within the message only because the prefix check above aborts on a mismatch.
    const char* first = message.data() + kPrefix.size();
    const auto [end, ec] = std::from_chars(first, message.data() + message.size(), line);
    // One more than the line feeds: "A=1\nB" has two lines, and an empty text has one.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // ec also catches a missing or overflowing number. Building a view from end alone relies on
    // the NUL that ends a std::string's data.
    Check(
        ec == std::errc() && line >= 1 && line <= lines && std::string_view(end).starts_with(": "),
        "a refusal names a line of the text", message);
    return 0;
  }
  std::string written;
  for (const auto& [name, value] : *parsed) {
    Check(IsName(name), "a name is a variable name", name);
    written += name + "=" + DoubleQuoted(value) + "\n";
  }
  const auto again = kestrova::env::ParseDotEnv(written);
  // Must come before the comparison, which dereferences the result; Check aborts when there is
  // none.
  Check(again.has_value(), "assignments written back parse", written);
  Check(*again == *parsed, "assignments written back parse to themselves", written);
  return 0;
}
