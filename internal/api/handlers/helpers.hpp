// The one way handlers write JSON answers and read their parameters: the
// caller, numeric path identifiers, the paging pair and JSON bodies. Each
// reader that can fail answers the request itself and tells the handler to stop.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/api/middleware/auth.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/json/decode.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/record.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::handlers {

// The error envelope {"error": message}, the one the guards write.
using middleware::ErrorResponse;

// Writes data as JSON with "Content-Type: application/json" and statusCode.
// A value JSON cannot represent gets the plain-text 500 "failed to encode
// response" instead, and nothing of data is sent.
template <class T>
void respondJSON(http::ResponseWriter& w, int statusCode, const T& data);

// Writes the error envelope carrying message with statusCode, as the guards'
// JSONError does.
void respondError(http::ResponseWriter& w, int statusCode, std::string_view message);

// A base-10 signed integer of T's width: an optional leading "+" or "-" and
// digits only, nothing else.
template <class T>
std::optional<T> parseInteger(std::string_view text);

// The paging pair of a listing: "limit" 1..100 (default 20) and "offset" 0 or
// more (default 0), each taken from its first occurrence in the query. A value
// that does not parse or lies outside its range keeps the default.
struct Pagination {
  std::int32_t Limit = 20;
  std::int32_t Offset = 0;
};
Pagination parsePagination(const http::Request& r);

// The caller's user ID stored by the authentication guard; answers 401
// "unauthorized" and gives nothing when there is none.
std::optional<std::int64_t> requireUserID(http::ResponseWriter& w, const http::Request& r);

// The path parameter name as a 64-bit identifier; answers 400 with
// invalidMessage and gives nothing when it does not parse.
std::optional<std::int64_t> requirePathID(http::ResponseWriter& w, const http::Request& r,
                                          std::string_view name, std::string_view invalidMessage);

// Decodes the request body into out; answers 400 "invalid request body" and
// gives false when it does not decode.
template <Record R>
Task<bool> decodeBody(http::ResponseWriter& w, http::Request& r, R& out);

// ---------------------------------------------------------------------------

namespace detail {
// Sends an encoded answer, or the plain-text 500 when encoding failed.
void writeEncoded(http::ResponseWriter& w, int statusCode, const std::string& body, bool failed);
// This thread's encode buffer, emptied. It keeps its capacity, so a long list
// does not regrow a fresh string on every request; nothing between taking it
// and sending the answer suspends, so no other request uses it meanwhile.
std::string& encodeBuffer();
// Gives back the memory of the encode buffer after one very large answer.
void trimEncodeBuffer();
}  // namespace detail

template <class T>
void respondJSON(http::ResponseWriter& w, int statusCode, const T& data) {
  std::string& body = detail::encodeBuffer();
  json::Writer writer(body);
  json::Write(writer, data);
  detail::writeEncoded(w, statusCode, body, writer.Failed());
  detail::trimEncodeBuffer();
}

template <class T>
std::optional<T> parseInteger(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) {
    text.remove_prefix(1);
  }
  if (text.empty() || (plus && text.front() == '-')) {
    return std::nullopt;
  }
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

template <Record R>
Task<bool> decodeBody(http::ResponseWriter& w, http::Request& r, R& out) {
  auto body = co_await r.ReadBody();
  if (!body || !json::Decode(*body, out)) {
    respondError(w, 400, "invalid request body");
    co_return false;
  }
  co_return true;
}

}  // namespace kestrova::handlers
