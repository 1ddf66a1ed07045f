// The router's matching over the service's route table. The input is a
// method, a space and a request target. An independent matcher is the
// oracle: a parameter takes one non-empty segment, a literal must equal its
// segment, and among the routes for the method the one with a literal in the
// first place where they differ wins. The router must pick that route (200
// with its path values), or answer 405 naming exactly the methods of the
// patterns that match the path, or 404 when none does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/router/router.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/response_recorder.hpp"

namespace {

namespace http = kestrova::http;
using kestrova::Task;
using kestrova::fuzz::Check;

// Runs one request through the router and works out the expected answer a second way, aborting
// through Check when the two differ. The entry point splits the input at its first space, lets the
// router from Table() fill a recorder, then walks kRoutes with Matches to find the best route and
// the methods that fit the path. A route's index in kRoutes ties the two sides together: Named
// writes it into the body, PatternSegments is ordered by it, and the expected body starts with it.
// The router and the split patterns are built on first use and shared by later inputs.
struct Route {
  std::string_view method;
  std::string_view pattern;
};

// The service's table (internal/api/router.cpp).
constexpr Route kRoutes[] = {
    {"GET", "/health"},
    {"POST", "/api/v1/auth/register"},
    {"POST", "/api/v1/auth/login"},
    {"POST", "/api/v1/auth/refresh"},
    {"GET", "/api/v1/request-types"},
    {"GET", "/api/v1/auth/me"},
    {"POST", "/api/v1/auth/logout"},
    {"GET", "/api/v1/users/me"},
    {"PATCH", "/api/v1/users/me"},
    {"POST", "/api/v1/users/me/location"},
    {"GET", "/api/v1/users/me/roles"},
    {"GET", "/api/v1/users/me/permissions"},
    {"GET", "/api/v1/users/{id}"},
    {"POST", "/api/v1/requests"},
    {"GET", "/api/v1/requests/my"},
    {"GET", "/api/v1/requests/nearby"},
    {"GET", "/api/v1/requests/bounds"},
    {"GET", "/api/v1/requests/{id}"},
    {"POST", "/api/v1/requests/{id}/responses"},
    {"GET", "/api/v1/requests/{id}/responses"},
    {"POST", "/api/v1/requests/{id}/responses/{response_id}/accept"},
    {"POST", "/api/v1/requests/{id}/complete"},
    {"GET", "/api/v1/moderation/requests/pending"},
    {"GET", "/api/v1/moderation/requests/my"},
    {"POST", "/api/v1/moderation/requests/{id}/approve"},
    {"POST", "/api/v1/moderation/requests/{id}/reject"},
};

// Compared case-sensitively, so "get" counts as unknown. A method listed here without a route,
// such as HEAD, is still known and goes through the path checks.
constexpr std::string_view kMethods[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                         "PATCH",   "POST",   "PUT", "TRACE"};

// The path must be non-empty, since its first character is dropped unseen. Empty segments are
// kept: "/" gives one empty segment and "/a/" gives "a" and "".
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return parts;
    }
    path.remove_prefix(slash + 1);
  }
}

bool IsParam(std::string_view part) {
  // The size test makes "{}" a literal, as it has no name between the braces.
  return part.size() > 2 && part.front() == '{' && part.back() == '}';
}

// Whether the pattern's segments match the path's; if so, its parameters'
// values and where it has parameters (the lower the more specific).
bool Matches(const std::vector<std::string_view>& want, const std::vector<std::string_view>& got,
             std::vector<std::string>& values, std::vector<bool>& params) {
  // On a false return the two outputs may be stale or half filled, so they may be read only after
  // true.
  if (want.size() != got.size()) {
    return false;
  }
  values.clear();
  params.clear();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (IsParam(want[i])) {
      // "/api/v1/users/" ends in an empty segment and so does not match "/api/v1/users/{id}".
      if (got[i].empty()) {
        return false;
      }
      values.emplace_back(got[i]);
      params.push_back(true);
    } else if (want[i] == got[i]) {
      params.push_back(false);
    } else {
      return false;
    }
  }
  return true;
}

const std::vector<std::vector<std::string_view>>& PatternSegments() {
  // The views point into the string literals of kRoutes, so they stay valid for the whole run. The
  // vector is never deleted, which keeps it usable during exit.
  static const auto* segments = [] {
    auto* all = new std::vector<std::vector<std::string_view>>();
    for (const Route& route : kRoutes) {
      all->push_back(Split(route.pattern));
    }
    return all;
  }();
  return *segments;
}

// The handler of route index: writes the index and its path values.
http::Handler Named(std::size_t index) {
  // The coroutine reads index from the closure, not from its own frame, so the handler must
  // outlive the task it returns.
  return [index](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    std::string body = std::to_string(index);
    for (std::string_view name : {"id", "response_id"}) {
      body += "|" + std::string(r.PathValue(name));
    }
    w.Write(body);
    co_return;
  };
}

const kestrova::router::Router& Table() {
  static const auto* router = [] {
    auto* r = new kestrova::router::Router();
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
      r->Handle(kRoutes[i].method, kRoutes[i].pattern, Named(i));
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t space = input.find(' ');
  if (space == std::string_view::npos) {
    return 0;
  }
  const std::string method(input.substr(0, space));
  const std::string target(input.substr(space + 1));

  kestrova::testing::Recorded w;
  http::Request r(method, target, {}, kestrova::Context::Background());
  kestrova::fuzz::Run(Table().ServeHTTP(w, r));

  const std::string_view path = r.Path();
  const bool known = std::ranges::find(kMethods, method) != std::end(kMethods);
  std::vector<std::string> values;
  std::vector<bool> params;
  // The table's size stands for "no route found".
  std::size_t best = std::size(kRoutes);
  std::vector<bool> bestParams;
  std::vector<std::string> bestValues;
  std::multiset<std::string> allowed;
  // Split needs a leading character to drop, and a path without the slash matches no pattern, so a
  // known method then expects 404.
  const bool rooted = !path.empty() && path.front() == '/';
  const auto segments = rooted ? Split(path) : std::vector<std::string_view>();
  for (std::size_t i = 0; i < std::size(kRoutes) && rooted; ++i) {
    if (!Matches(PatternSegments()[i], segments, values, params)) {
      continue;
    }
    allowed.emplace(kRoutes[i].method);
    // Vectors of bool compare from the left with false below true, so a literal at the first
    // difference wins. GET /api/v1/users/me fits routes 7 and 12; route 7 has all false, route 12
    // has true last, so 7 is kept.
    if (kRoutes[i].method == method && (best == std::size(kRoutes) || params < bestParams)) {
      best = i;
      bestParams = params;
      bestValues = values;
    }
  }
  std::multiset<std::string> allow;
  for (const auto& [name, value] : w.headers.Entries()) {
    if (name == "Allow") {
      allow.insert(value);
    }
  }
  const std::string detail =
      method + " " + target + " -> " + std::to_string(w.status) + " " + w.body;
  // Tested first, because an unknown method expects 405 without Allow even on a path that has
  // routes.
  if (!known) {
    Check(w.status == 405 && allow.empty(), "an unknown method gets a bare 405", detail);
  } else if (best != std::size(kRoutes)) {
    std::string want = std::to_string(best);
    std::size_t v = 0;
    // The values were collected from left to right, and id precedes response_id in the patterns,
    // so v advances only for names the pattern has. POST /api/v1/requests/7/responses/9/accept
    // gives "20|7|9", GET /health gives "0||".
    for (std::string_view name : {"id", "response_id"}) {
      const bool has =
          kRoutes[best].pattern.find("{" + std::string(name) + "}") != std::string_view::npos;
      want += "|" + (has ? bestValues.at(v++) : std::string());
    }
    Check(w.status == 200 && w.body == want, "the most specific route serves",
          detail + " want " + want);
  } else if (!allowed.empty()) {
    Check(w.status == 405, "a path served for other methods gets 405", detail);
    // Sets drop repeats: POST /api/v1/users/me matches two GET patterns and one PATCH pattern, and
    // expects just GET and PATCH. Each Allow entry is compared whole, so it must hold a single
    // method.
    Check(std::set<std::string>(allow.begin(), allow.end()) ==
              std::set<std::string>(allowed.begin(), allowed.end()),
          "405 names the methods of the matching patterns", detail);
  } else {
    Check(w.status == 404 && w.body == "404 page not found\n", "an unrouted path gets 404", detail);
  }
  return 0;
}
