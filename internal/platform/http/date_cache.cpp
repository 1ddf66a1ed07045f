#include "internal/platform/http/date_cache.hpp"

#include "internal/platform/text/second_text.hpp"

namespace kestrova::http {

std::string_view CurrentDate() {
  // One per I/O thread: no lock on the hot path.
  thread_local text::SecondText date("%a, %d %b %Y %H:%M:%S GMT", text::Zone::kUTC);
  return date.Now();
}

}  // namespace kestrova::http
