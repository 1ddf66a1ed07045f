#include "internal/platform/router/router.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "internal/platform/router/real_ip.hpp"
#include "internal/platform/router/request_id.hpp"
#include "tests/unit/router_test_recorder.hpp"

namespace kestrova::testing {
namespace {

// A handler that names itself and the parameters it received.
http::Handler named(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    std::string body = name;
    for (auto param : {"id", "response_id"}) {
      if (!r.PathValue(param).empty()) {
        body += " " + std::string(param) + "=" + std::string(r.PathValue(param));
      }
    }
    w.Write(body);
    co_return;
  };
}

class RouterTable : public ::testing::Test {
 protected:
  RouterTable() {
    router.Handle("GET", "/health", named("health"));
    auto api = router.Mount("/api/v1");
    auto open = api.NewGroup();
    open.Handle("GET", "/request-types", named("types"));
    auto guarded = api.NewGroup();
    guarded.Use([this](http::Handler next) -> http::Handler {
      return [this, next](http::ResponseWriter& w, http::Request& r) -> Task<void> {
        ++guardRuns;
        co_await next(w, r);
      };
    });
    guarded.Handle("GET", "/users/me", named("me"));
    guarded.Handle("PATCH", "/users/me", named("update-me"));
    guarded.Handle("GET", "/users/{id}", named("user"));
    guarded.Handle("PUT", "/only-param/{id}", named("param-put"));
    guarded.Handle("POST", "/only-param/fixed", named("literal-post"));
    guarded.Handle("GET", "/requests/{id}", named("request"));
    guarded.Handle("POST", "/requests/{id}/responses/{response_id}/accept", named("accept"));
  }

  router::Router router;
  int guardRuns = 0;
};

TEST_F(RouterTable, MatchesAndRefusesExactly) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::vector<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health", {}},
      {"POST", "/health", 405, "", {"GET"}},
      {"HEAD", "/health", 405, "", {"GET"}},
      {"GET", "/api/v1/users/me", 200, "me", {}},
      {"GET", "/api/v1/users/42", 200, "user id=42", {}},
      {"GET", "/api/v1/users/a%2Fb", 200, "user id=a%2Fb", {}},
      {"DELETE", "/api/v1/users/me", 405, "", {"GET", "PATCH", "GET"}},
      {"GET", "/api/v1/requests/abc?x=1", 200, "request id=abc", {}},
      {"POST", "/api/v1/requests/5/responses/7/accept", 200, "accept id=5 response_id=7", {}},
      {"GET", "/api/v1/requests/5/responses/7/accept", 405, "", {"POST"}},
      // A literal route without the method gives way to a parameter route.
      {"PUT", "/api/v1/only-param/fixed", 200, "param-put id=fixed", {}},
      {"GET", "/api/v1/requests/", 404, "404 page not found\n", {}},
      {"GET", "/api/v1/users/me/", 404, "404 page not found\n", {}},
      {"GET", "/API/v1/users/me", 404, "404 page not found\n", {}},
      {"GET", "/api/v1", 404, "404 page not found\n", {}},
      {"GET", "/api/v1/", 404, "404 page not found\n", {}},
      {"GET", "/api/v1/admin/anything", 404, "404 page not found\n", {}},
      {"BREW", "/health", 405, "", {}},
      {"get", "/health", 405, "", {}},
  };
  for (const auto& c : cases) {
    Recorded w =
        Serve([this](auto& w, auto& r) { return router.ServeHTTP(w, r); }, c.method, c.target);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Values("Allow"), c.allow);
    if (c.status == 404) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTable, GroupMiddlewareRunsOnlyAfterItsOwnRoutesMatch) {
  auto serve = [this](std::string method, std::string target) {
    return Serve([this](auto& w, auto& r) { return router.ServeHTTP(w, r); }, method, target);
  };
  serve("GET", "/api/v1/request-types");
  serve("DELETE", "/api/v1/users/me");
  serve("GET", "/api/v1/nowhere");
  EXPECT_EQ(guardRuns, 0);
  serve("GET", "/api/v1/users/7");
  EXPECT_EQ(guardRuns, 1);
}

TEST(Router, RootMiddlewareRunsInOrderBeforeMatchingEvenFor404) {
  router::Router router;
  std::string trail;
  for (std::string name : {"a", "b"}) {
    router.Use([&trail, name](http::Handler next) -> http::Handler {
      return [&trail, name, next](http::ResponseWriter& w, http::Request& r) -> Task<void> {
        trail += name;
        co_await next(w, r);
      };
    });
  }
  Recorded w = Serve([&](auto& w, auto& r) { return router.ServeHTTP(w, r); }, "GET", "/none");
  EXPECT_EQ(trail, "ab");
  EXPECT_EQ(w.status, 404);
}

TEST(Router, RegistrationMistakesAreRefused) {
  router::Router router;
  router.Handle("GET", "/x", named("x"));
  EXPECT_THROW(router.Handle("GET", "/x", named("again")), std::invalid_argument);
  EXPECT_THROW(router.Handle("FETCH", "/y", named("y")), std::invalid_argument);
  EXPECT_THROW(router.Handle("GET", "y", named("y")), std::invalid_argument);
  auto group = router.NewGroup();
  group.Handle("GET", "/z", named("z"));
  EXPECT_THROW(group.Use([](http::Handler next) { return next; }), std::logic_error);
}

TEST(RequestID, KeepsTheClientsIdOrMakesAUniqueOne) {
  std::vector<std::string> seen;
  http::Handler handler =
      router::RequestID([&seen](http::ResponseWriter&, http::Request& r) -> Task<void> {
        seen.emplace_back(router::GetReqID(r.Ctx()));
        EXPECT_EQ(router::GetReqID(r.Ctx()), seen.back()) << "the same on every read";
        co_return;
      });
  http::Headers given;
  given.Set("X-Request-Id", "abc-123");
  Recorded w = Serve(handler, "GET", "/", given);
  Serve(handler, "GET", "/");
  Serve(handler, "GET", "/", [] {
    http::Headers h;
    h.Set("X-Request-Id", "");
    return h;
  }());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "abc-123");
  EXPECT_FALSE(w.headers.Has("X-Request-Id"));
  const std::regex form("[^/]+/[A-Za-z0-9]{10}-(\\d{6,})");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(seen[1], first, form)) << seen[1];
  ASSERT_TRUE(std::regex_match(seen[2], second, form)) << seen[2];
  EXPECT_EQ(std::stoll(second[1]), std::stoll(first[1]) + 1);
  EXPECT_EQ(seen[1].substr(0, seen[1].rfind('-')), seen[2].substr(0, seen[2].rfind('-')));
}

TEST(RealIP, TakesTheFirstNonEmptyHeaderWhenItIsAnAddress) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
  };
  const Case cases[] = {
      {{}, "10.0.0.1:5000"},
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", " 203.0.113.7"}}, "10.0.0.1:5000"},  // untrimmed: not an address
      {{{"X-Real-IP", "2001:db8::1"}, {"X-Forwarded-For", "203.0.113.7"}}, "2001:db8::1"},
      {{{"True-Client-IP", "198.51.100.1"}, {"X-Real-IP", "192.0.2.1"}}, "198.51.100.1"},
      {{{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "192.0.2.1"}}, "10.0.0.1:5000"},
      {{{"X-Forwarded-For", ",192.0.2.1"}}, "10.0.0.1:5000"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [k, v] : c.headers) {
      headers.Add(k, v);
    }
    std::string remote;
    http::Handler handler =
        router::RealIP([&remote](http::ResponseWriter&, http::Request& r) -> Task<void> {
          remote = r.RemoteAddr();
          co_return;
        });
    Recorded w;
    http::Request r("GET", "/", headers, Context::Background());
    r.SetRemoteAddr("10.0.0.1:5000");
    RunTask(handler(w, r));
    EXPECT_EQ(remote, c.remote);
  }
}

}  // namespace
}  // namespace kestrova::testing
