#include "internal/platform/router/router.hpp"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <stdexcept>

namespace kestrova::router {

namespace {

constexpr std::array<std::string_view, 9> kKnownMethods{
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// A request's path segments and captures: held in place up to a depth no
// route of the service exceeds, so matching allocates nothing.
using Segments = boost::container::small_vector<std::string_view, 8>;

bool knownMethod(std::string_view method) {
  return std::find(kKnownMethods.begin(), kKnownMethods.end(), method) != kKnownMethods.end();
}

// "/a/b" -> {"a", "b"}; "/" -> {""}.
template <typename Vector>
void splitPath(std::string_view path, Vector& segments) {
  segments.clear();
  // The path must start with '/', as both callers check, since removing a character from an empty
  // view is undefined. "/a/" gives {"a", ""}, so a trailing slash makes a different route.
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return;
    }
    path.remove_prefix(slash + 1);
  }
}

bool isParam(std::string_view segment) {
  // The size test leaves "{}" a literal segment, as it holds no name.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

http::Handler wrap(const std::vector<http::Middleware>& middleware, http::Handler handler) {
  // Wrapping from the back puts the first middleware outermost: {A, B} gives A(B(handler)).
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

}  // namespace

// Parameter names live in the endpoint, not the node, so "/a/{x}" and "/a/{y}/b" share one param
// child.
struct Router::Node {
  struct Endpoint {
    std::string method;
    http::Handler handler;
    std::vector<std::string> paramNames;
    std::string pattern;
  };

  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::vector<Endpoint> endpoints;

  Node* literal(std::string_view segment) const {
    for (const auto& [text, child] : literals) {
      if (text == segment) {
        return child.get();
      }
    }
    return nullptr;
  }
};

namespace {

struct Match {
  std::string_view method;
  const Router::Node::Endpoint* endpoint = nullptr;
  Segments captures;
  std::vector<std::string_view> allowed;
  bool pathMatched = false;
};

// Depth first, literal before parameter, so the first endpoint found is the
// most specific one that serves the method.
void search(const Router::Node& node, const Segments& segments, std::size_t i, Segments& captures,
            Match& match) {
  if (i == segments.size()) {
    if (node.endpoints.empty()) {
      return;
    }
    match.pathMatched = true;
    for (const auto& endpoint : node.endpoints) {
      if (endpoint.method == match.method) {
        match.endpoint = &endpoint;
        // Copied because the callers up the recursion pop their captures while unwinding.
        match.captures = captures;
        return;
      }
    }
    for (const auto& endpoint : node.endpoints) {
      match.allowed.push_back(endpoint.method);
    }
    return;
  }
  std::string_view segment = segments[i];
  if (const auto* child = node.literal(segment)) {
    search(*child, segments, i + 1, captures, match);
    if (match.endpoint) {
      return;
    }
  }
  // Also reached when the literal branch lacks the method: with POST "/a/new" and GET "/a/{x}", a
  // GET of "/a/new" backtracks to here and captures "new". An empty segment never fills a
  // parameter.
  if (node.param && !segment.empty()) {
    captures.push_back(segment);
    search(*node.param, segments, i + 1, captures, match);
    captures.pop_back();
  }
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {
  // The lambda keeps this pointer, so the router must stay at one address.
  chain_ = [this](http::ResponseWriter& w, http::Request& r) { return route(w, r); };
}

Router::~Router() = default;

void Router::Use(http::Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  // Rebuilt from the whole list to keep registration order, so each earlier middleware is applied
  // again to a new chain.
  chain_ =
      wrap(middleware_, [this](http::ResponseWriter& w, http::Request& r) { return route(w, r); });
}

void Router::Handle(std::string_view method, std::string_view pattern, http::Handler handler) {
  if (!knownMethod(method)) {
    throw std::invalid_argument("router: unknown method " + std::string(method));
  }
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("router: pattern must begin with '/': " + std::string(pattern));
  }
  std::vector<std::string_view> segments;
  splitPath(pattern, segments);
  Node* node = root_.get();
  std::vector<std::string> paramNames;
  for (std::string_view segment : segments) {
    if (isParam(segment)) {
      if (!node->param) {
        node->param = std::make_unique<Node>();
      }
      paramNames.emplace_back(segment.substr(1, segment.size() - 2));
      node = node->param.get();
    } else if (Node* child = node->literal(segment)) {
      node = child;
    } else {
      node->literals.emplace_back(std::string(segment), std::make_unique<Node>());
      node = node->literals.back().second.get();
    }
  }
  // Parameter names don't tell routes apart: GET "/a/{x}" and GET "/a/{y}" end at the same node,
  // and the second throws.
  for (const auto& endpoint : node->endpoints) {
    if (endpoint.method == method) {
      throw std::invalid_argument("router: route registered twice: " + std::string(method) + " " +
                                  std::string(pattern));
    }
  }
  node->endpoints.push_back(
      {std::string(method), std::move(handler), std::move(paramNames), std::string(pattern)});
}

Group Router::Mount(std::string_view prefix) {
  return Group(*this, std::string(prefix), {});
}

Group Router::NewGroup() {
  return Group(*this, "", {});
}

Task<void> Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  return chain_(w, r);
}

Task<void> Router::route(http::ResponseWriter& w, http::Request& r) const {
  if (!knownMethod(r.Method())) {
    w.WriteHeader(405);
    return http::Answered();
  }
  std::string_view path = r.Path();
  Match match;
  match.method = r.Method();
  if (!path.empty() && path.front() == '/') {
    Segments segments;
    splitPath(path, segments);
    Segments captures;
    search(*root_, segments, 0, captures, match);
  }
  if (match.endpoint) {
    r.SetRoute(match.endpoint->pattern);
    const auto& names = match.endpoint->paramNames;
    for (std::size_t i = 0; i < names.size() && i < match.captures.size(); ++i) {
      r.SetPathValue(names[i], std::string(match.captures[i]));
    }
    return match.endpoint->handler(w, r);
  }
  if (match.pathMatched) {
    for (std::string_view method : match.allowed) {
      w.Header().Add("Allow", method);
    }
    w.WriteHeader(405);
    return http::Answered();
  }
  http::Error(w, "404 page not found", 404);
  return http::Answered();
}

void Group::Use(http::Middleware middleware) {
  // Handle wraps the middleware in at registration, so one added later would miss the routes
  // already made.
  if (hasRoutes_) {
    throw std::logic_error("router: group middleware added after its routes");
  }
  middleware_.push_back(std::move(middleware));
}

void Group::Handle(std::string_view method, std::string_view pattern, http::Handler handler) {
  hasRoutes_ = true;
  router_->Handle(method, prefix_ + std::string(pattern), wrap(middleware_, std::move(handler)));
}

Group Group::NewGroup() const {
  // The child gets a copy of the middleware so far; later additions to either group don't reach
  // the other.
  return Group(*router_, prefix_, middleware_);
}

}  // namespace kestrova::router
