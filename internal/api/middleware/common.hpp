// The middleware every request passes: the access log, panic recovery and
// cross-origin headers.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/http/handler.hpp"

namespace kestrova::middleware {

// Wraps a response writer so the status can be read back after the handler:
// statusCode is the LAST code set through it, 200 when none was.
class responseWriter final : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  http::Headers& Header() override { return wrapped_.Header(); }
  void WriteHeader(int code) override {
    statusCode = code;
    wrapped_.WriteHeader(code);
  }
  void Write(std::string_view bytes) override { wrapped_.Write(bytes); }
  http::StreamingWriter* Streaming() override { return wrapped_.Streaming(); }

  int statusCode = 200;

 private:
  http::ResponseWriter& wrapped_;
};

// Logs "<method> <target> <status> <duration>" once the request is done.
http::Handler Logger(http::Handler next);

// Turns an exception anywhere below into a logged panic and a plain-text 500.
http::Handler Recovery(http::Handler next);

// Adds the cross-origin headers for an allowed Origin ("*" allows any), with
// "Vary: Origin" whenever the list is not empty, and answers every OPTIONS
// request itself with 204.
http::Middleware CORS(std::vector<std::string> allowedOrigins);

}  // namespace kestrova::middleware
