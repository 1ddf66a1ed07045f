#include "internal/api/middleware/common.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>

#include "internal/platform/log/logger.hpp"
#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"
#include "tests/unit/router_test_recorder.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Captures what the standard logger writes to standard error meanwhile.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Restore() {
    if (saved_ >= 0) {
      log::Flush();  // the access log's lines wait in a buffer
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return Peek();
  }
  // What has been written so far.
  std::string Peek() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) {
      out.append(buf, n);
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// The handler is a coroutine lambda: act lives in the handler object and not in the coroutine
// frame, so the handler must outlive the Task it returns.
http::Handler behaving(std::function<void(http::ResponseWriter&)> act) {
  return [act](http::ResponseWriter& w, http::Request&) -> Task<void> {
    act(w);
    co_return;
  };
}

TEST(Logger, LogsMethodRawTargetLastStatusAndDuration) {
  struct Case {
    std::function<void(http::ResponseWriter&)> act;
    std::string status;
  };
  // A handler that never sets a status is logged as 200, and one that sets it twice is logged with
  // the later value, 409.
  const Case cases[] = {
      {[](auto&) {}, "200"},
      {[](auto& w) { w.Write("body"); }, "200"},
      {[](auto& w) {
         w.WriteHeader(201);
         w.WriteHeader(409);
       },
       "409"},
  };
  for (const auto& c : cases) {
    StderrCapture capture;
    Recorded w = Serve(middleware::Logger(behaving(c.act)), "GET", "/api/v1/x%20y?a=1&b");
    std::string log = capture.Restore();
    const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} GET /api/v1/x%20y\\?a=1&b " +
                          c.status + " [0-9.]+(ns|µs|ms|s)\n");
    // The whole capture has to match, so a second log line fails too. The target must appear
    // undecoded, with %20 and the query intact.
    EXPECT_TRUE(std::regex_match(log, line)) << log;
  }
}

// A body that breaks a limit or its framing has the server's refusal sent
// in place of the handler's answer: the access log tells what was sent.
TEST(Logger, LogsTheRefusalSentInPlaceOfTheHandlersAnswer) {
  struct Case {
    const char* name;
    std::string body;  // chunked
    std::string status;
  };
  const std::string big(600, 'x');
  const Case cases[] = {
      {"over the body limit", "258\r\n" + big + "\r\n0\r\n\r\n", "413"},
      {"broken chunk framing", "zz\r\nabc\r\n0\r\n\r\n", "400"},
  };
  TestServer server(middleware::Logger([](http::ResponseWriter& w, http::Request& r) -> Task<void> {
                      auto body = co_await r.ReadBody();
                      w.WriteHeader(body ? 200 : 422);
                    }),
                    [](http::ServerOptions& o) { o.maxBodyBytes = 512; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(
        "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
    EXPECT_TRUE(client.ReadUntilClose(3s).starts_with("HTTP/1.1 " + c.status)) << "on the wire";
    std::string log;
    for (int i = 0; i < 200 && log.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
      std::fflush(stderr);
      log = capture.Peek();
    }
    capture.Restore();
    EXPECT_NE(log.find(" POST /upload " + c.status + " "), std::string::npos) << log;
  }
}

TEST(Recovery, PanicBelowLoggerIsLoggedThenAnsweredAs500) {
  StderrCapture capture;
  // Logger has to be the outer wrapper: it writes its line after Recovery has turned the exception
  // into a response, and so sees the 500.
  Recorded w = Serve(middleware::Logger(middleware::Recovery(
                         behaving([](auto&) { throw std::runtime_error("boom"); }))),
                     "POST", "/p");
  std::string log = capture.Restore();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "internal server error\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  std::size_t panic = log.find(" panic: boom\n#0 ");
  std::size_t access = log.find(" POST /p 500 ");
  EXPECT_NE(panic, std::string::npos) << log;
  EXPECT_NE(access, std::string::npos) << log;
  // npos is the largest value, so without the check above a missing access line would pass this
  // comparison.
  EXPECT_LT(panic, access);
}

TEST(Recovery, PanicAfterTheStatusKeepsItAndAppendsTheText) {
  StderrCapture capture;
  Recorded w = Serve(middleware::Recovery(behaving([](http::ResponseWriter& w) {
                       w.Header().Set("Content-Length", "7");
                       w.WriteHeader(202);
                       w.Write("partial");
                       // An int carries no message to log, which is why the log says "unknown
                       // exception".
                       throw 42;
                     })),
                     "GET", "/");
  std::string log = capture.Restore();
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "partialinternal server error\n");
  EXPECT_NE(log.find("panic: unknown exception\n"), std::string::npos);
}

TEST(CORS, HeadersForAllowedOriginsAndOptionsAlways204) {
  struct Case {
    std::vector<std::string> allowed;
    std::string method, origin;
    bool headers;
    int status;
  };
  // Origins are compared exactly, so a different letter case does not match. A "*" anywhere in the
  // list allows every origin, even a request without one.
  const Case cases[] = {
      // No list: no header at all, OPTIONS a bare 204.
      {{}, "GET", "https://a.example", false, 200},
      {{}, "GET", "", false, 200},
      {{}, "OPTIONS", "https://a.example", false, 204},
      {{}, "OPTIONS", "", false, 204},
      {{"https://a.example"}, "GET", "https://a.example", true, 200},
      {{"https://a.example"}, "OPTIONS", "https://a.example", true, 204},
      {{"https://a.example"}, "GET", "https://A.example", false, 200},
      {{"https://a.example"}, "OPTIONS", "https://b.example", false, 204},
      {{"https://a.example"}, "GET", "", false, 200},
      {{"https://b.example", "*"}, "OPTIONS", "https://c.example", true, 204},
      {{"*"}, "GET", "", true, 200},
  };
  for (const auto& c : cases) {
    bool reached = false;
    http::Handler next = [&reached](http::ResponseWriter& w, http::Request&) -> Task<void> {
      reached = true;
      w.Write("next");
      co_return;
    };
    http::Headers headers;
    // An empty origin in a case means that the request has no Origin header, not an empty one.
    if (!c.origin.empty()) {
      headers.Set("Origin", c.origin);
    }
    Recorded w = Serve(middleware::CORS(c.allowed)(next), c.method, "/anything", headers);
    SCOPED_TRACE(c.method + " " + c.origin + " against " + std::to_string(c.allowed.size()));
    EXPECT_EQ(w.status, c.status);
    // OPTIONS is answered by the wrapper itself even for an origin that is not allowed. Other
    // methods always reach the handler, and a refused origin only costs them the headers.
    EXPECT_EQ(reached, c.method != "OPTIONS");
    EXPECT_EQ(w.body, reached ? "next" : "");
    std::vector<http::Headers::Entry> want;
    if (c.headers) {
      want = {{"Access-Control-Allow-Origin", c.origin},
              {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS"},
              {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
              {"Access-Control-Max-Age", "86400"}};
    }
    // Any configured list makes the answer depend on Origin, matched or not.
    if (!c.allowed.empty()) {
      want.push_back({"Vary", "Origin"});
    }
    // Comparing the full list also catches extra headers and a changed order, with Vary last.
    EXPECT_EQ(w.headers.Entries(), want);
  }
}

}  // namespace
}  // namespace kestrova::testing
