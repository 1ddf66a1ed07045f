#include "internal/platform/http/date_cache.hpp"

#include <ctime>

namespace kestrova::http {

std::string_view CurrentDate() {
  // One cache per I/O thread: no lock on the hot path, and the text is
  // rebuilt only when the second changes.
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;

  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return std::string_view(text, length);
}

}  // namespace kestrova::http
