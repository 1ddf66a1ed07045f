// Requests the server refuses before any handler runs: exact bytes on the
// wire, the connection closed, and the server still serving afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/observer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

Task<void> helloHandler(http::ResponseWriter& w, http::Request&) {
  w.Write("hello");
  co_return;
}

std::string raw(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

struct RefusalCase {
  std::string name;
  std::string request;
  std::string expected;  // with the Date value masked
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRequests : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedRequests, AnswerExactlyAndClose) {
  TestServer server(helloHandler);
  {
    RawClient client(server.Port());
    client.Send(GetParam().request);
    EXPECT_EQ(MaskDate(client.ReadUntilClose()), GetParam().expected);
  }
  RawClient next(server.Port());
  next.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(next.ReadResponse().find("\r\n\r\nhello"), std::string::npos);
}

const std::string kBigHeader(std::size_t{1} << 20 | 8192, 'a');
// One byte more than a field name or value may have.
const std::string kTooLongPart(65534, 'a');

INSTANTIATE_TEST_SUITE_P(
    Wire, RefusedRequests,
    ::testing::Values(
        RefusalCase{"Garbage", "\x01\x02garbage\r\n\r\n",
                    raw("400 Bad Request", "400 Bad Request")},
        RefusalCase{"BadHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
                    raw("400 Bad Request", "400 Bad Request")},
        RefusalCase{
            "HeaderBlockTooLarge", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + kBigHeader + "\r\n\r\n",
            raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        RefusalCase{
            "FieldValueTooLong",
            "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + kTooLongPart + "\r\n\r\n",
            raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        RefusalCase{
            "FieldNameTooLong", "GET / HTTP/1.1\r\nHost: x\r\n" + kTooLongPart + ": v\r\n\r\n",
            raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        RefusalCase{
            "FoldedValueTooLong",
            "GET / HTTP/1.1\r\nHost: x\r\nX-Folded: " + std::string(40000, 'a') + "\r\n " +
                std::string(40000, 'b') + "\r\n\r\n",
            raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        RefusalCase{
            "MoreThanAThousandFields", "GET / HTTP/1.1\r\nHost: x\r\n" + FieldLines(1000) + "\r\n",
            raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        RefusalCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n",
                    raw("400 Bad Request: missing required Host header",
                        "400 Bad Request: missing required Host header")},
        RefusalCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                    raw("400 Bad Request: too many Host headers",
                        "400 Bad Request: too many Host headers")},
        RefusalCase{"Http2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                    raw("505 HTTP Version Not Supported: unsupported protocol version",
                        "505 HTTP Version Not Supported: unsupported protocol version")},
        RefusalCase{"UnknownTransferEncoding",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                    raw("501 Not Implemented", "Unsupported transfer encoding")},
        RefusalCase{"ChunkedAfterAnotherCoding",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                    raw("501 Not Implemented", "Unsupported transfer encoding")},
        RefusalCase{"BodyTooLarge", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
                    "HTTP/1.1 413 Request Entity Too Large\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 25\r\n"
                    "Connection: close\r\n\r\nRequest Entity Too Large\n"},
        RefusalCase{
            "UnknownExpectation",
            "POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 2\r\n\r\nhi",
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// After a refusal the server keeps the connection a moment so that a client
// still sending reads its answer rather than a reset; a client that has
// ended its side has nothing left to send, and its connection closes at once.
TEST(WireRefusals, TheConnectionLingersOnlyWhileTheClientMaySendMore) {
  TestServer server(helloHandler);
  const std::string tooManyFields = "GET / HTTP/1.1\r\nHost: x\r\n" + FieldLines(1000) + "\r\n";
  for (bool endsItsSide : {false, true}) {
    RawClient client(server.Port());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(tooManyFields));
    if (endsItsSide) {
      client.ShutdownWrite();
    }
    EXPECT_TRUE(client.ReadUntilClose().starts_with("HTTP/1.1 431 ")) << endsItsSide;
    // The answer ends with the server's end of stream; its socket closes later.
    for (int i = 0; i < 400 && server.Server().Connections().reading > 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(server.Server().Connections().reading, 0) << endsItsSide;
    if (endsItsSide) {
      EXPECT_LT(took, 400ms);
    } else {
      EXPECT_GE(took, 450ms);
    }
  }
}

TEST(WireLimits, AThousandFieldsAndEveryBoundaryAreAccepted) {
  TestServer server(helloHandler);
  RawClient client(server.Port());
  // Host and 999 more: a thousand fields, sent a few bytes at a time so the
  // end of the header block can fall anywhere.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n" + FieldLines(999) + "\r\n";
  for (std::size_t at = 0; at < request.size(); at += 3) {
    ASSERT_TRUE(client.Send(std::string_view(request).substr(at, 3)));
  }
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\nhello"));
  client.Send("GET / HTTP/1.1\r\n");
  client.Send("\r");
  client.Send("\n");  // no Host: refused, the end of the block was seen
  EXPECT_TRUE(
      client.ReadUntilClose().starts_with("HTTP/1.1 400 Bad Request: missing required Host"));
}

TEST(WireLimits, TheLongestFieldNameAndValueAreServed) {
  TestServer server(helloHandler);
  const std::string longest(65533, 'a');
  for (const std::string& field : {"X-Long: " + longest, longest + ": v"}) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"));
    EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\nhello")) << field.substr(0, 10);
  }
}

// A field too long to store is refused once that much of it has come,
// however much more its client means to send.
TEST(WireLimits, AnOverlongFieldIsRefusedBeforeItEnds) {
  TestServer server(helloHandler);
  for (const std::size_t sent : {std::size_t{70} << 10, std::size_t{300} << 10}) {
    RawClient client(server.Port());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: "));
    // The server may stop reading and answer while the rest is on its way.
    for (std::size_t at = 0; at < sent && client.Send(std::string(16 << 10, 'a')); at += 16 << 10) {
    }
    const std::string head = client.ReadResponse(false, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << sent;
    EXPECT_EQ(head + client.ReadUntilClose(),
              raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"))
        << sent;
  }
}

TEST(WireRobustness, GarbageAndSlowClientsNeverStopTheServer) {
  TestServer server(helloHandler, [](http::ServerOptions& o) { o.readTimeout = 300ms; });
  std::string garbage;
  for (int i = 0; i < 4096; ++i) {
    garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
  }
  {
    RawClient client(server.Port());
    client.Send(garbage);
    std::string answer = client.ReadUntilClose();
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
  // A client that never finishes its headers is dropped without an answer.
  RawClient slow(server.Port());
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.ClosedWithoutData(3s));

  RawClient next(server.Port());
  next.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(next.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
}

// What the server reports to its observer (the metrics), "served 413" or
// "refused 400", in order.
class Reports final : public http::Observer {
 public:
  void Served(const http::Request&, int status, std::chrono::nanoseconds) noexcept override {
    add("served " + std::to_string(status));
  }
  void Refused(std::string_view rawAnswer) noexcept override {
    add("refused " + std::string(rawAnswer.substr(9, 3)));
  }
  // Waits (up to 2 s) for count reports.
  void Await(std::size_t count) {
    for (int i = 0; i < 400 && All().size() < count; ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void add(std::string report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

Task<void> bodyReader(http::ResponseWriter& w, http::Request& r) {
  auto body = co_await r.ReadBody();
  w.WriteHeader(body ? 200 : 400);
}

// A request is reported once, with the status that went out: a body that
// breaks its limit or framing while the handler reads it is answered by the
// server, but a handler saw the request, so it counts as served.
TEST(WireReports, EachRequestIsReportedOnceWithTheStatusSent) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string last = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::vector<std::string> reports;
  };
  for (const auto& c : {
           Case{chunked + "3\r\nabc\r\n0\r\n\r\n" + last, {"served 200", "served 200"}},
           Case{chunked + "9\r\n123456789\r\n0\r\n\r\n" + last, {"served 413"}},
           Case{chunked + "zz\r\n" + last, {"served 400"}},
           Case{"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n", {"refused 413"}},
           Case{"GET / HTTP/1.1\r\n\r\n", {"refused 400"}},
       }) {
    Reports reports;
    {
      TestServer server(bodyReader, [&](http::ServerOptions& o) {
        o.observer = &reports;
        o.maxBodyBytes = 8;
      });
      RawClient client(server.Port());
      client.Send(c.request);
      const std::string answer = client.ReadUntilClose();
      const std::string status = c.reports.front().substr(c.reports.front().size() - 3);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + status + " ")) << c.request << answer;
      reports.Await(c.reports.size());
    }
    // The server is gone: nothing more can be reported.
    EXPECT_EQ(reports.All(), c.reports) << c.request;
  }
}

}  // namespace
}  // namespace kestrova::testing
