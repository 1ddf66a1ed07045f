// The HTTP router: a tree of path patterns with per-method handlers.
//
// Patterns are literal segments and "{name}" parameters, one segment each; a
// path matches exactly as sent (undecoded, case counts, a trailing "/" is
// another path). A literal segment is tried before a parameter. Root
// middleware (Use) sees every request before matching; a group's middleware
// runs only for its own routes, after the match. Everything is registered at
// start-up; lookups afterwards are read-only and safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::router {

class Router;

// A set of routes sharing a path prefix and middleware.
class Group {
 public:
  // Adds middleware for the routes registered after it; all of a group's
  // middleware comes before its first route (a later Use is a bug and throws).
  void Use(http::Middleware middleware);
  // Registers handler for method on prefix + pattern.
  void Handle(std::string_view method, std::string_view pattern, http::Handler handler);
  // A group with the same prefix that starts with this group's middleware.
  Group NewGroup() const;

 private:
  friend class Router;
  Group(Router& router, std::string prefix, std::vector<http::Middleware> middleware)
      : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string prefix_;
  std::vector<http::Middleware> middleware_;
  bool hasRoutes_ = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Root middleware, outermost first; all of it before the first request.
  void Use(http::Middleware middleware);
  // Registers handler for method on pattern. Throws on an unknown method, a
  // pattern not starting with "/" or a route registered twice.
  void Handle(std::string_view method, std::string_view pattern, http::Handler handler);
  // A sub-router under prefix ("/api/v1"): its patterns are relative to it.
  Group Mount(std::string_view prefix);
  // A group at the root.
  Group NewGroup();

  // Runs the root middleware, then the matching route, or answers 404 ("404
  // page not found") or 405 (one Allow header per method of every pattern
  // that matches the path; none for an unknown method).
  Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  struct Node;

 private:
  Task<void> route(http::ResponseWriter& w, http::Request& r) const;

  std::unique_ptr<Node> root_;
  std::vector<http::Middleware> middleware_;
  http::Handler chain_;
};

}  // namespace kestrova::router
