// Plain values to the nullable column values the parameter records take:
// an empty optional input means "no value" on insert and "no change" on update.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/database/types.hpp"

namespace kestrova::service {

// Null when text is empty, else the text.
database::NullText stringToPgText(std::string_view text);

// Null when value is 0, else the value.
using database::int64ToPgInt8;

}  // namespace kestrova::service
