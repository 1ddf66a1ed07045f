// The bytes a connection has received and the parsing of its requests, one
// at a time, with every limit that keeps a hostile client's cost bounded.
// No I/O happens here: the connection reads into Prepare(), calls Commit()
// and asks the parser for progress, so the rules can be exercised on bytes
// alone.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/request_arena.hpp"

namespace kestrova::http {

// The parser keeps the start line and fields in the connection's arena.
using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::string_body, ArenaAllocator<char>>;

struct RequestLimits {
  // The request line and headers with their framing; also the most the
  // read buffer ever holds.
  std::size_t headerBytes = (std::size_t{1} << 20) + 4096;
  // Header fields of one request (the parser stores each field on its own).
  std::size_t headerFields = 1000;
  std::size_t bodyBytes = std::size_t{1} << 20;
  // A chunk-size line with its extensions.
  std::size_t chunkLineBytes = 4096;
  // The trailer section of a chunked body; its fields count like headers.
  std::size_t trailerBytes = 64 << 10;
};

// The server's own answer to a request it refuses before any handler sees
// it, given the result of reading its headers and the bytes still buffered:
// "" to close without one, nullopt when the request is acceptable.
std::optional<std::string> RefuseRequest(const boost::system::error_code& ec,
                                         const RequestParser& parser, std::string_view received);
// The answer that replaces the handler's when the body broke its framing or
// a limit (413, 400); nullopt for a read error (the client went away or
// timed out), after which no answer can be sent anyway.
std::optional<std::string> RefuseBody(const boost::system::error_code& ec);

class RequestFraming {
 public:
  using error_code = boost::system::error_code;

  explicit RequestFraming(const RequestLimits& limits);
  RequestFraming(const RequestFraming&) = delete;
  RequestFraming& operator=(const RequestFraming&) = delete;

  // Starts the next request; bytes of it may already be buffered.
  void Begin();
  // Drops the parsed request (its fields and body). Memory::Free also frees
  // the arena its fields were parsed into, for a connection that goes on
  // long without another request (a stream).
  enum class Memory { Keep, Free };
  void End(Memory memory = Memory::Keep);

  // The parsed request as the handlers see it: its method, target and
  // fields copied into strings kept from request to request (Recycle).
  Request MakeRequest(ContextPtr context, BodySource* body);
  // Takes back a served request's strings for the next request's copies.
  void Recycle(Request& request);

  // Parse what is buffered. need_more: read more and call again; success:
  // the headers (or the whole body) are complete; anything else refuses the
  // request. Too many header fields, or a field whose name or value is
  // longer than kFieldPartBytes, read as header_limit (the latter as soon
  // as that much of it is buffered); an over-long chunk line or trailer
  // section as bad_chunk.
  error_code ParseHeader();
  error_code ParseBody();
  // What to report when the peer ends the stream while more is needed.
  error_code EndOfStream() const;

  // Room for at most max more bytes (at most kFirstReadSize while the
  // buffer holds no memory); empty when the buffer is full.
  boost::asio::mutable_buffer Prepare(std::size_t max = kReadSize);
  void Commit(std::size_t n) { buffer_.commit(n); }
  bool Buffered() const { return buffer_.size() > 0; }
  std::string_view Unparsed() const;
  // Frees the buffer's memory when it holds nothing and has room for more
  // than keep bytes (a connection about to wait idle keeps no buffer, or
  // only the small one it waits with); with keep 0 and no request parsed,
  // the arena's too.
  void Release(std::size_t keep = 0);
  // Drops whatever is buffered and frees the buffer's memory.
  void Discard();

  RequestParser& Parser() { return *parser_; }
  const RequestParser& Parser() const { return *parser_; }

  static constexpr std::size_t kReadSize = 16 << 10;
  // The longest target whose copy is kept for the next request's.
  static constexpr std::size_t kKeptTargetBytes = 4096;
  // Enough for a typical request's headers, through a proxy or from a browser.
  static constexpr std::size_t kFirstReadSize = 2 << 10;
  // The longest field name or value the parser can store (it keeps their
  // lengths, with two bytes of framing, in 16 bits).
  static constexpr std::size_t kFieldPartBytes = 65533;

 private:
  std::size_t put(std::string_view bytes, error_code& ec);
  bool headerEndsAt(std::size_t newline) const;
  error_code parseChunked();

  RequestLimits limits_;
  boost::beast::flat_buffer buffer_;
  RequestArena arena_;
  std::optional<RequestParser> parser_;
  // The last request's copies, kept for the next one's.
  std::string target_;
  Headers headers_;
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> onChunkHeader_;

  // Header block: lines counted so far, how far the buffer was scanned and
  // where the line being scanned starts.
  std::size_t scanned_ = 0;
  std::size_t lines_ = 0;
  std::size_t lineStart_ = 0;
  bool headerEndSeen_ = false;
  // The last bytes the parser consumed, for an end of header that spans them.
  std::array<char, 3> consumedTail_{};
  // Chunked body: data left in the current chunk; whether the next chunk is
  // the first (no CRLF of a previous chunk before its size line).
  std::uint64_t chunkLeft_ = 0;
  bool firstChunk_ = true;
};

}  // namespace kestrova::http
