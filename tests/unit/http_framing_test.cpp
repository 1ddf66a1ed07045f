// How answers are framed: status line, header order, Date/Content-Length/
// Content-Type, HEAD, keep-alive and pipelining, request bodies and Expect.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Answers by path: enough behaviours to exercise every framing rule.
Task<void> framingHandler(http::ResponseWriter& w, http::Request& r) {
  // A path with no branch here, such as /empty or /ignored, falls through to the end with nothing
  // written, and the server then answers 200 with Content-Length: 0.
  std::string_view path = r.Path();
  if (path == "/health") {
    w.WriteHeader(200);
    w.Write("OK");
  } else if (path == "/json") {
    w.Write(R"({"a":1})");
  } else if (path == "/binary") {
    // The length is given because the data starts with a NUL: built from the bare literal, the
    // view would stop there and be empty.
    w.Write(std::string_view("\x00\x01\x02", 3));
  } else if (path == "/typed") {
    // Headers are set out of order, and with a false length, on purpose. The expected answer lists
    // them sorted, keeps both Allow values as separate lines in the order added, and carries the
    // real length, 3 for "{}\n", in place of 999.
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Zeta", "z");
    w.Header().Add("Allow", "GET");
    w.Header().Add("Allow", "PATCH");
    w.Header().Set("Content-Length", "999");
    w.WriteHeader(201);
    w.Write("{}\n");
  } else if (path == "/twice") {
    w.WriteHeader(202);
    // The first WriteHeader settles both the status and the headers, so neither this 500 nor the
    // X-Late set after it may show up in the answer.
    w.WriteHeader(500);
    w.Header().Set("X-Late", "ignored");
  } else if (path == "/nocontent") {
    w.WriteHeader(204);
    // A 204 carries no body, so these bytes must vanish: left on the wire, they would be taken for
    // the start of the next answer.
    w.Write("dropped");
  } else if (path == "/split") {
    // CR and LF each turn into one space, giving "a  Injected: yes" with two spaces, so the value
    // cannot begin a header line of its own.
    w.Header().Set("X-Split", "a\r\nInjected: yes");
  } else if (path == "/echo") {
    // Reading is what makes the server send 100 Continue to a client that asked for it. When the
    // read fails because a body limit is broken, the 400 written below does not reach the client:
    // the server's own refusal, such as 413, goes out instead.
    auto body = co_await r.ReadBody();
    if (!body) {
      w.WriteHeader(400);
      w.Write(body.error().message());
      co_return;
    }
    w.Write(*body);
  }
  co_return;
}

struct FramingCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters and digits.
  std::string name;
  std::string request;
  std::string expected;  // Date masked
};

void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ExactAnswer) {
  TestServer server(framingHandler);
  RawClient client(server.Port());
  client.Send(GetParam().request);
  // The whole answer is compared byte for byte, header order included. An answer to HEAD announces
  // Content-Length: 2 yet has no body, so the reader must be told not to expect those bytes.
  EXPECT_EQ(MaskDate(client.ReadResponse(GetParam().request.starts_with("HEAD"))),
            GetParam().expected);
}

// Together the cases fix the order of a header block: the handler's own headers by name, then
// Date, Content-Length, a detected Content-Type and last Connection. An empty body gets no
// Content-Type, and a type set by the handler is kept rather than detected again.
INSTANTIATE_TEST_SUITE_P(
    Answers, Framing,
    ::testing::Values(
        FramingCase{"SniffedText", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nOK"},
        FramingCase{"JsonTextIsPlainText", "GET /json HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 7\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n{\"a\":1}"},
        FramingCase{"Binary", "GET /binary HTTP/1.1\r\nHost: x\r\n\r\n",
                    std::string("HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n") +
                        std::string("\x00\x01\x02", 3)},
        FramingCase{"EmptyBody", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        FramingCase{"HandlerHeadersSortedFirst", "GET /typed HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 201 Created\r\nAllow: GET\r\nAllow: PATCH\r\n"
                    "Content-Type: application/json\r\nX-Zeta: z\r\nDate: <date>\r\n"
                    "Content-Length: 3\r\n\r\n{}\n"},
        FramingCase{"FirstStatusWins", "GET /twice HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 202 Accepted\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
        FramingCase{"NoContentHasNoLengthNorBody", "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
        FramingCase{"LineBreaksInValuesNeutralised", "GET /split HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nX-Split: a  Injected: yes\r\nDate: <date>\r\n"
                    "Content-Length: 0\r\n\r\n"},
        FramingCase{"HeadSendsNoBody", "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
        FramingCase{"ClientAsksToClose",
                    "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nOK"},
        FramingCase{"Http10KeepAlive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\nOK"},
        FramingCase{"ChunkedBodyRead",
                    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nabcde"}),
    [](const auto& info) { return info.param.name; });

TEST(Connections, PipelinedRequestsAnswerInOrderOnOneConnection) {
  TestServer server(framingHandler);
  RawClient client(server.Port());
  // All four requests go out in one write, so the server must find each boundary itself. The
  // handler never reads the body "skip": left in the stream, it would turn the last request line
  // into "skipGET /json".
  client.Send(
      "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /ignored HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nskip"
      "GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(
      client.ReadResponse(true).ends_with("Content-Length: 2\r\n"
                                          "Content-Type: text/plain; charset=utf-8\r\n\r\n"));
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\nabc"));
  // The unread small body was discarded, not taken for the next request.
  EXPECT_TRUE(client.ReadResponse().ends_with("Content-Length: 0\r\n\r\n"));
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(Connections, Http10WithoutKeepAliveCloses) {
  TestServer server(framingHandler);
  RawClient client(server.Port());
  // HTTP/1.0 closes by default, and the answer says so with no Connection header. Http10KeepAlive
  // above is the opposite case, where the kept connection is announced.
  client.Send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadUntilClose()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nOK");
}

TEST(Connections, LargeUnreadBodyClosesAfterTheAnswer) {
  TestServer server(framingHandler);
  RawClient client(server.Port());
  // 307200 bytes, which /health does not read. That is more than the server will discard to keep a
  // connection, unlike the 4 unread bytes in the pipelining test.
  const std::size_t size = 300 << 10;
  client.Send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
              "\r\n\r\n");
  client.Send(std::string(size, 'x'));
  std::string answer = client.ReadUntilClose();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
}

// A chunked body that breaks a limit: the client keeps sending pieces (far
// more than the limit) and gets the server's refusal and a close, whatever
// the handler made of the failed read.
struct BodyLimitCase {
  std::string name;
  std::string start;  // after the request headers
  std::string piece;  // sent again and again
  // Code and reason phrase as they stand in the status line. The test also tells the body size
  // limit from the framing limits by a leading "413".
  std::string status;
};

void PrintTo(const BodyLimitCase& c, std::ostream* os) {
  *os << c.name;
}

class ChunkedLimits : public ::testing::TestWithParam<BodyLimitCase> {};

TEST_P(ChunkedLimits, RefuseAndCloseEarly) {
  TestServer server(framingHandler);
  // A handler that answers without reading gets its body discarded up to a
  // point: only the framing limits can show there.
  const bool bodyLimit = GetParam().status.starts_with("413");
  // /echo reads the body and sees the failure, while /health answers 200 without looking. The
  // client must get the same refusal from both.
  for (std::string path : {"/echo", "/health"}) {
    if (bodyLimit && path == "/health") {
      continue;
    }
    RawClient client(server.Port());
    client.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                GetParam().start);
    // Well past the limit, yet little enough for the server to drain before it closes.
    const std::size_t enough = bodyLimit ? (1200 << 10) : (256 << 10);
    // An empty piece means that start alone breaks the rule; without that check sent would never
    // grow and the loop would not end. Otherwise the pieces add up to at least enough: 19 chunks
    // of 65545 bytes for the body limit, or 64 pieces of 4096 for a framing limit.
    for (std::size_t sent = 0; sent < enough && !GetParam().piece.empty();
         sent += GetParam().piece.size()) {
      // A failed send means that the server has already closed, which is allowed here; its answer
      // is still read below.
      if (!client.Send(GetParam().piece)) {
        break;
      }
    }
    std::string answer = client.ReadUntilClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + GetParam().status + "\r\n"))
        << path << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << path;
  }
}

// Chunk sizes are hexadecimal: "10000" announces the 0x10000 bytes that follow, so each piece is a
// valid chunk and only the total is too large. The endless cases never reach the line end or blank
// line that the parser waits for. 1001 trailer fields is one more than the next test shows to be
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedLimits,
    ::testing::Values(
        BodyLimitCase{"OverTheBodyLimit", "", "10000\r\n" + std::string(0x10000, 'x') + "\r\n",
                      "413 Request Entity Too Large"},
        BodyLimitCase{"EndlessChunkExtension", "1;", std::string(4096, 'e'), "400 Bad Request"},
        BodyLimitCase{"EndlessZerosInTheSize", "", std::string(4096, '0'), "400 Bad Request"},
        BodyLimitCase{"EndlessTrailerLine", "3\r\nabc\r\n0\r\nX-Trailer: ", std::string(4096, 't'),
                      "400 Bad Request"},
        BodyLimitCase{"EndlessTrailerSection", "3\r\nabc\r\n0\r\n", "X-T: 0123456789\r\n",
                      "400 Bad Request"},
        BodyLimitCase{"TooManyTrailerFields", "0\r\n" + FieldLines(1001) + "\r\n", "",
                      "400 Bad Request"},
        BodyLimitCase{"BadChunkSize", "zz\r\n", "", "400 Bad Request"}),
    [](const auto& info) { return info.param.name; });

TEST(Bodies, ChunkedBodiesWithExtensionsAndTrailersWithinTheLimitsAreRead) {
  TestServer server(framingHandler);
  RawClient client(server.Port());
  const std::string extension(4000, 'e');
  std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  request += "3;" + extension + "\r\nabc\r\n";
  // Bytes that look like framing inside chunk data are data.
  request += "a\r\n0\r\n\r\n0\r\n\r\n\r\n";
  // Leading zeros and an extension still make this the final chunk of size zero. 1000 trailer
  // fields are accepted, and the blank line after them ends the body.
  request += "000;last\r\n" + FieldLines(1000) + "\r\n";
  // Sent in small pieces, so every boundary falls somewhere in between.
  for (std::size_t at = 0; at < request.size(); at += 7) {
    // substr shortens the last piece by itself when fewer than 7 bytes are left.
    ASSERT_TRUE(client.Send(std::string_view(request).substr(at, 7)));
  }
  // This request is answered properly only if the parser stopped exactly at the end of the
  // trailers.
  client.Send("GET /json HTTP/1.1\r\nHost: x\r\n\r\n");
  // 13 is the 3 bytes of "abc" plus the 10 ("a" in hexadecimal) of the second chunk; extensions
  // and trailers do not count.
  EXPECT_TRUE(
      client.ReadResponse().ends_with("Content-Length: 13\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                      "abc0\r\n\r\n0\r\n\r\n"));
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(Expect, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  TestServer server(framingHandler);
  RawClient client(server.Port());
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The interim answer is read as a response of its own, before any body byte is sent, so it
  // cannot have been prompted by the body arriving.
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("body");
  EXPECT_TRUE(
      client.ReadResponse().ends_with("Content-Length: 4\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n\r\nbody"));
}

TEST(Expect, HandlerThatAnswersFirstGetsNoContinueAndTheConnectionCloses) {
  TestServer server(framingHandler);
  RawClient client(server.Port());
  client.Send(
      "POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The comparison covers all that was sent until the close, so a 100 Continue ahead of the answer
  // would fail it. The 4 announced bytes never come, which leaves no sure start for another
  // request on this connection.
  EXPECT_EQ(MaskDate(client.ReadUntilClose()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nOK");
}

}  // namespace
}  // namespace kestrova::testing
