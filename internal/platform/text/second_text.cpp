/*
 * Formats the current time into a member buffer and hands out that same text until the second
 * changes.
 */
#include "internal/platform/text/second_text.hpp"

namespace kestrova::text {

std::string_view SecondText::Now() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    std::tm parts{};
    if (zone_ == Zone::kUTC) {
      gmtime_r(&now, &parts);
    } else {
      localtime_r(&now, &parts);  // takes a process-wide lock, hence the cache
    }
    // A text too long for the buffer makes strftime return 0, and the view is then empty.
    length_ = std::strftime(text_, sizeof text_, format_, &parts);
    second_ = now;
  }
  return std::string_view(text_, length_);
}

}  // namespace kestrova::text
