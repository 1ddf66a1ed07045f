#include "internal/service/helpers.hpp"

#include <string>

namespace kestrova::service {

database::NullText stringToPgText(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  return database::NullText{.String = std::string(text), .Valid = true};
}

database::NullInt8 int64ToPgInt8(std::int64_t value) {
  if (value == 0) {
    return {};
  }
  return database::NullInt8{.Int64 = value, .Valid = true};
}

}  // namespace kestrova::service
