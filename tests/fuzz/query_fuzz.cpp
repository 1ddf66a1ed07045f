// The query parameters of the map searches: the query-string decoding of
// requests and the parsing of coordinates, radii and paging. The first byte
// picks the mode:
//   0  the rest is the query of a search request; every parameter the
//      searches read is looked up and parsed;
//   1  the rest is "NAME\0VALUE": both are percent-encoded into a query
//      behind another pair, and looking NAME up must give VALUE back.
// Properties: paging stays in its range; a finite coordinate written in its
// shortest form parses back to the same value; a negative text never gives
// a positive number.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/handlers/float_param.hpp"
#include "internal/api/handlers/helpers.hpp"
#include "internal/platform/http/handler.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace http = kestrova::http;
namespace handlers = kestrova::handlers;
using kestrova::fuzz::Check;

constexpr std::string_view kSearchParameters[] = {"lat",     "lon",     "radius", "min_lon",
                                                  "min_lat", "max_lon", "max_lat"};

http::Request SearchRequest(std::string_view query) {
  return http::Request("GET", "/api/v1/requests/nearby?" + std::string(query), {},
                       kestrova::Context::Background());
}

void CheckFloat(const std::string& text) {
  const auto value = handlers::parseFloat64(text);
  if (!value) {
    return;
  }
  if (!text.empty() && text.front() == '-' && !std::isnan(*value)) {
    Check(std::signbit(*value), "a negative text gives a negative value", text);
  }
  if (!std::isfinite(*value)) {
    return;
  }
  char shortest[64];
  const auto written = std::to_chars(shortest, shortest + sizeof shortest, *value);
  const std::string again(shortest, written.ptr);
  const auto reparsed = handlers::parseFloat64(again);
  Check(reparsed && *reparsed == *value && std::signbit(*reparsed) == std::signbit(*value),
        "a value in its shortest form parses back to itself", text + " -> " + again);
}

void Search(std::string_view query) {
  const http::Request r = SearchRequest(query);
  for (std::string_view name : kSearchParameters) {
    CheckFloat(r.QueryValue(name));
  }
  const handlers::Pagination page = handlers::parsePagination(r);
  Check(page.Limit >= 1 && page.Limit <= 100, "the limit stays within 1..100");
  Check(page.Offset >= 0, "the offset is never negative");
}

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

void RoundTrip(std::string_view input) {
  const std::size_t nul = input.find('\0');
  const std::string_view name = input.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const http::Request r = SearchRequest("other=1&" + Escape(name) + "=" + Escape(value));
  const std::string got = r.QueryValue(name);
  const std::string_view want = name == "other" ? "1" : value;
  Check(got == want, "an encoded parameter decodes to its value", got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Search(rest);
  } else {
    RoundTrip(rest);
  }
  return 0;
}
