#include "tests/support/case_names.hpp"

namespace kestrova::testing {

std::string TextCaseName(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index) + "_";
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return text.empty() ? name + "empty" : name;
}

}  // namespace kestrova::testing
