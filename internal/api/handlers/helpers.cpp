/*
 * Backs the handlers' answers and parameter reading. An answer is encoded completely into a buffer
 * kept per thread before any of it is sent, which is why a failed encoding can still become a
 * clean 500. The parameter readers either keep a default, as paging does, or write the error
 * themselves and return nothing.
 */
#include "internal/api/handlers/helpers.hpp"

#include "internal/api/middleware/auth.hpp"

namespace kestrova::handlers {

namespace detail {

void writeEncoded(http::ResponseWriter& w, int statusCode, const std::string& body, bool failed) {
  if (failed) {
    http::Error(w, "failed to encode response", 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(statusCode);
  w.Write(body);
  w.Write("\n");
}

namespace {
thread_local std::string buffer;
}  // namespace

std::string& encodeBuffer() {
  buffer.clear();
  return buffer;
}

void trimEncodeBuffer() {
  constexpr std::size_t kKeptCapacity = 1 << 20;
  // Clearing keeps the capacity, so above 1 MiB (1 << 20 bytes) the storage is swapped into a
  // temporary, which frees it at the end of the statement.
  if (buffer.capacity() > kKeptCapacity) {
    std::string().swap(buffer);
  }
}

}  // namespace detail

void respondError(http::ResponseWriter& w, int statusCode, std::string_view message) {
  middleware::JSONError(w, message, statusCode);
}

Pagination parsePagination(const http::Request& r) {
  Pagination page;
  // With limit=100 the page holds 100; limit=101 leaves 20. The offset is judged on its own, so a
  // bad limit does not discard it.
  if (auto limit = parseInteger<std::int32_t>(r.QueryValue("limit"));
      limit && *limit >= 1 && *limit <= 100) {
    page.Limit = *limit;
  }
  if (auto offset = parseInteger<std::int32_t>(r.QueryValue("offset")); offset && *offset >= 0) {
    page.Offset = *offset;
  }
  return page;
}

std::optional<std::int64_t> requireUserID(http::ResponseWriter& w, const http::Request& r) {
  auto userID = middleware::GetUserIDFromContext(r.Ctx());
  if (!userID) {
    respondError(w, 401, "unauthorized");
  }
  return userID;
}

std::optional<std::int64_t> requirePathID(http::ResponseWriter& w, const http::Request& r,
                                          std::string_view name, std::string_view invalidMessage) {
  auto id = parseInteger<std::int64_t>(r.PathValue(name));
  if (!id) {
    respondError(w, 400, invalidMessage);
  }
  return id;
}

}  // namespace kestrova::handlers
