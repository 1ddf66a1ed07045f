// An in-memory response writer: the status (the first one set wins, as on
// the wire), the headers and the body a handler wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/handler.hpp"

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

}  // namespace kestrova::testing
