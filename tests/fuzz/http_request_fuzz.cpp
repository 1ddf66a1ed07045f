// The request path from bytes to an answer or a close, in process: the
// bytes of one connection (pipelined requests, any framing) are fed to the
// request framing in pieces of a size the input chooses, each request is
// refused as the server would refuse it or answered by a trivial handler,
// and the limits are checked to hold at every step.
//
// Input: the first byte picks the piece size (1 to 256 bytes), the rest is
// what the client sends.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/platform/http/request_framing.hpp"
#include "internal/platform/http/response.hpp"

namespace {

using kestrova::http::RequestFraming;
using kestrova::http::RequestLimits;
using error_code = boost::system::error_code;
namespace bhttp = boost::beast::http;

// Smaller limits than the service's, so that inputs of a few KiB reach them.
constexpr RequestLimits kLimits{.headerBytes = 2048,
                                .headerFields = 16,
                                .bodyBytes = 1024,
                                .chunkLineBytes = 64,
                                .trailerBytes = 256};

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// The client's bytes, handed out a piece at a time.
struct Wire {
  std::string_view bytes;
  std::size_t piece;

  // Moves the next piece into the framing buffer; false when none is left
  // (the client ended the stream) or the buffer is full.
  bool Feed(RequestFraming& framing) {
    if (bytes.empty()) {
      return false;
    }
    auto room = framing.Prepare(std::min(piece, bytes.size()));
    if (room.size() == 0) {
      return false;
    }
    std::memcpy(room.data(), bytes.data(), room.size());
    framing.Commit(room.size());
    bytes.remove_prefix(room.size());
    return true;
  }
};

// Parses with parse until it no longer needs more bytes, feeding the wire.
template <class Parse>
error_code parseAll(RequestFraming& framing, Wire& wire, Parse parse) {
  for (;;) {
    error_code ec = parse();
    check(framing.Unparsed().size() <= kLimits.headerBytes);
    if (ec != bhttp::error::need_more) {
      return ec;
    }
    if (!wire.Feed(framing)) {
      return framing.Prepare(1).size() == 0 ? error_code(bhttp::error::buffer_overflow)
                                            : framing.EndOfStream();
    }
  }
}

// A handler that answers with the size of the body it read.
std::string answer(RequestFraming& framing, std::string_view body) {
  kestrova::http::ResponseBuffer response;
  response.Header().Set("X-Target", std::string(framing.Parser().get().target()));
  response.Write(std::to_string(body.size()));
  std::string out;
  kestrova::http::SerializeResponse(
      response, kestrova::http::Framing{.closeAfter = !framing.Parser().get().keep_alive()}, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  Wire wire{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
            static_cast<std::size_t>(data[0]) + 1};
  RequestFraming framing(kLimits);
  // Every request of the connection, until one ends it.
  for (int requests = 0; requests < 64; ++requests) {
    if (!framing.Buffered() && wire.bytes.empty()) {
      break;
    }
    framing.Begin();
    error_code ec = parseAll(framing, wire, [&] { return framing.ParseHeader(); });
    if (auto refusal = kestrova::http::RefuseRequest(ec, framing.Parser(), framing.Unparsed())) {
      check(refusal->empty() || refusal->starts_with("HTTP/1.1 4") ||
            refusal->starts_with("HTTP/1.1 5"));
      break;
    }
    check(framing.Parser().is_header_done());
    const auto& fields = framing.Parser().get();
    check(static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) <=
          kLimits.headerFields);
    ec = parseAll(framing, wire, [&] { return framing.ParseBody(); });
    if (ec) {
      if (auto refusal = kestrova::http::RefuseBody(ec)) {
        check(refusal->starts_with("HTTP/1.1 4"));
      }
      break;
    }
    const std::string_view body = framing.Parser().get().body();
    check(body.size() <= kLimits.bodyBytes);
    const std::string out = answer(framing, body);
    check(out.starts_with("HTTP/1.1 200 OK\r\n"));
    const bool keepAlive = framing.Parser().get().keep_alive();
    framing.End();
    if (!keepAlive) {
      break;
    }
    framing.Release();
  }
  return 0;
}
