// Readable names for the cases of value-parameterised tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::testing {

// The case's index, then its text with every character but a letter or a
// digit made an underscore ("3_2025_03_01T18_30_05Z"); the index keeps apart
// texts that differ only in those characters.
std::string TextCaseName(std::size_t index, std::string_view text);

}  // namespace kestrova::testing
