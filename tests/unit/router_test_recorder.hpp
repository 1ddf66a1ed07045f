// An in-memory response writer and request runner for router and middleware
// tests.
#pragma once

#include <string>

#include "internal/platform/http/handler.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {

struct Recorded final : http::ResponseWriter {
  http::Headers headers;
  int status = 0;
  std::string body;
  http::Headers& Header() override { return headers; }
  void WriteHeader(int code) override {
    if (status == 0) {
      status = code;
    }
  }
  void Write(std::string_view bytes) override {
    if (status == 0) {
      status = 200;
    }
    body.append(bytes);
  }
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers.Entries()) {
      if (key == name) {
        out.push_back(value);
      }
    }
    return out;
  }
};

inline Recorded Serve(const http::Handler& handler, std::string method, std::string target,
                      http::Headers headers = {}) {
  Recorded w;
  http::Request r(std::move(method), std::move(target), std::move(headers), Context::Background());
  RunTask([&]() -> Task<void> { co_await handler(w, r); }());
  return w;
}

}  // namespace kestrova::testing
