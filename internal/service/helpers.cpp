/*
 * Maps empty text to a null column value and other text to a valid one.
 */
#include "internal/service/helpers.hpp"

#include <string>

namespace kestrova::service {

database::NullText stringToPgText(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  return database::NullText{.String = std::string(text), .Valid = true};
}

}  // namespace kestrova::service
