#include "internal/platform/router/request_id.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>

namespace kestrova::router {

namespace {

constexpr ContextKey kRequestIDKey{"router.ctxKey", "RequestID"};

std::string hostName() {
  // The array starts zeroed and its last byte is withheld from gethostname, so a truncated name
  // still ends in a null.
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') {
    return "localhost";
  }
  return std::string(name.data());
}

// "<host>/<10 random base64 characters other than '+' and '/'>".
std::string makePrefix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string prefix = hostName() + "/";
  for (int i = 0; i < 10; ++i) {
    prefix.push_back(kAlphabet[pick(random)]);
  }
  return prefix;
}

std::atomic<std::int64_t> counter{0};

// The identifier of the request numbered n.
std::string formatID(std::int64_t n) {
  static const std::string prefix = makePrefix();
  std::string digits = std::to_string(n);
  std::string id;
  id.reserve(prefix.size() + 8 + digits.size());
  id.append(prefix).push_back('-');
  // Pads to six digits: 42 gives "-000042", while 1234567 keeps all seven.
  if (digits.size() < 6) {
    id.append(6 - digits.size(), '0');
  }
  id.append(digits);
  return id;
}

}  // namespace

http::Handler RequestID(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    // A generated identifier is kept as its number and written out only
    // when asked for.
    std::string_view given = r.Header().Get("X-Request-Id");
    ContextValue id = given.empty()
                          ? ContextValue(counter.fetch_add(1, std::memory_order_relaxed) + 1)
                          : ContextValue(std::string(given));
    r.SetContext(r.Ctx().WithValue(kRequestIDKey, std::move(id)));
    return next(w, r);
  };
}

std::string GetReqID(const Context& ctx) {
  const ContextValue* value = ctx.Value(kRequestIDKey);
  if (value == nullptr) {
    return {};
  }
  if (const auto* n = std::get_if<std::int64_t>(value)) {
    return formatID(*n);
  }
  return std::get<std::string>(*value);
}

}  // namespace kestrova::router
