// An answer streamed while its handler runs: exact bytes on the wire for
// HTTP/1.1 (chunked) and HTTP/1.0 (up to the close), the connection closed
// after it, and a client that goes away ending the handler's sends.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

Task<void> twoPieces(http::ResponseWriter& w, http::Request&) {
  http::StreamingWriter* out = w.Streaming();
  if (out == nullptr) {
    w.Write("no streaming");
    co_return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  co_await out->Send("hello");
  co_await out->Send("");  // nothing to send: no chunk, which would end the body
  co_await out->Send(" world");
}

TEST(HttpStreaming, AnAnswerGoesOutInChunksAndTheConnectionClosesAfterIt) {
  TestServer server(twoPieces);
  struct Case {
    std::string request, want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: <date>\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      // HTTP/1.0 knows no chunks: the body ends with the connection.
      {"GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: <date>\r\n\r\nhello world"},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    // A pipelined request behind it is never served: the stream ends the connection.
    ASSERT_TRUE(client.Send(c.request + c.request));
    EXPECT_EQ(MaskDate(client.ReadUntilClose()), c.want);
  }
}

TEST(HttpStreaming, AClientThatGoesAwayEndsTheSends) {
  std::atomic<int> failedSends = 0;
  TestServer server([&failedSends](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    http::StreamingWriter* out = w.Streaming();
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    // Bounded: the client is gone within a few sends.
    for (int i = 0; i < 500; ++i) {
      if (!co_await out->Send(std::string(1024, 'x'))) {
        failedSends = 1 + (r.Ctx().Done() ? 1 : 0);
        co_return;
      }
      pause.expires_after(10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  });
  {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.ReadResponse(true).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (failedSends == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The send failed, and the request's context was cancelled with it.
  EXPECT_EQ(failedSends, 2);
}

TEST(HttpStreaming, AQuietStreamLearnsThatItsClientHasGone) {
  // The stream sends once and then waits for its context alone: only the
  // connection's watch, which reads nothing more of the request once the
  // answer streams, can tell it the client left.
  std::atomic<int> ended = 0;
  TestServer server([&ended](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    http::StreamingWriter* out = w.Streaming();
    w.WriteHeader(200);
    co_await out->Send("open");
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 500 && !r.Ctx().Done(); ++i) {  // bounded: 5 s
      pause.expires_after(10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    ended = r.Ctx().Done() ? 1 : 2;
  });
  {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.ReadResponse(true).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace kestrova::testing
