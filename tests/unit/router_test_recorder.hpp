// A request runner for router and middleware tests.
#pragma once

#include <string>

#include "internal/platform/http/handler.hpp"
#include "tests/support/response_recorder.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {

inline Recorded Serve(const http::Handler& handler, std::string method, std::string target,
                      http::Headers headers = {}) {
  Recorded w;
  http::Request r(std::move(method), std::move(target), std::move(headers), Context::Background());
  RunTask([&]() -> Task<void> { co_await handler(w, r); }());
  return w;
}

}  // namespace kestrova::testing
