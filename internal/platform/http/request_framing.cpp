#include "internal/platform/http/request_framing.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "internal/platform/http/response.hpp"

namespace kestrova::http {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kEndOfFields = "\r\n\r\n";

// Whether a chunk-size line (without its CRLF) is the last chunk's: one or
// more zeros, then extensions or nothing.
bool lastChunkLine(std::string_view line) {
  // Tells "000;x", a last chunk, from "0a", ten bytes of data whose size has a leading zero.
  std::size_t zeros = 0;
  while (zeros < line.size() && line[zeros] == '0') {
    ++zeros;
  }
  if (zeros == 0) {
    return false;
  }
  // A line of zeros alone is treated as if extensions followed. parseChunked passes the line with
  // its CR still on, which is no hex digit either.
  const char next = zeros < line.size() ? line[zeros] : ';';
  const bool hexDigit =
      (next >= '0' && next <= '9') || (next >= 'a' && next <= 'f') || (next >= 'A' && next <= 'F');
  return !hexDigit;
}

// A raw answer the server writes itself when a request cannot be parsed or
// served at all; the connection closes after it.
std::string rawError(std::string_view statusLine, std::string_view body) {
  std::string out;
  out.append("HTTP/1.1 ").append(statusLine);
  // No Content-Length goes out: the close of the connection marks the end of the body.
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

// Goes through the ordinary serializer, unlike rawError, so this answer also carries Date and
// Content-Length.
std::string tooLarge() {
  ResponseBuffer answer;
  Error(answer, "Request Entity Too Large", 413);
  std::string out;
  SerializeResponse(answer, Framing{.closeAfter = true}, out);
  return out;
}

// Whether the request line ends in a well-formed version other than 1.x
// ("HTTP/2.0", "HTTP/0.9"), which the parser refuses as malformed.
bool otherMajorVersion(std::string_view received) {
  std::string_view line = received.substr(0, received.find("\r\n"));
  // Without a space rfind gives npos, and npos + 1 wraps to 0, so the whole line is tested.
  std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first and keeps the indexes 5 to 7 in range.
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
         version[6] == '.' && digit(version[7]) && version[5] != '1';
}

// Whether a header field line, complete (without its line end) or the part
// of it received so far, has a name or a value the parser cannot store.
bool fieldTooLong(std::string_view line) {
  constexpr std::size_t kMax = RequestFraming::kFieldPartBytes;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return line.size() > kMax;
  }
  if (colon > kMax) {
    return true;
  }
  std::string_view value = line.substr(colon + 1);
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  if (value.ends_with('\r')) {
    value.remove_suffix(1);
  }
  return value.size() > kMax;
}

}  // namespace

// The order of the tests matters: specific errors come before the catch-all 400, and the checks
// after it rely on headers that parsed without error.
std::optional<std::string> RefuseRequest(const boost::system::error_code& ec,
                                         const RequestParser& parser, std::string_view received) {
  const auto& message = parser.get();
  constexpr std::string_view kUnsupportedVersion =
      "505 HTTP Version Not Supported: unsupported protocol version";
  // ParseHeader reports too many field lines as header_limit too, so they end in the same 431.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return rawError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) {
    // The declared body is larger than any request this service accepts.
    return tooLarge();
  }
  // A Transfer-Encoding beside a Content-Length is left to the general 400 below.
  if (ec == bhttp::error::bad_transfer_encoding &&
      message.count(bhttp::field::transfer_encoding) > 0 && !message.has_content_length()) {
    return rawError("501 Not Implemented", "Unsupported transfer encoding");
  }
  if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted ||
      ec == boost::asio::error::timed_out) {
    // Empty rather than nullopt, which would let the request through. partial_message is not
    // listed here, so a request cut off midway gets the 400.
    return std::string();
  }
  if (ec == bhttp::error::bad_version && otherMajorVersion(received)) {
    return rawError(kUnsupportedVersion, kUnsupportedVersion);
  }
  if (ec) {
    return rawError("400 Bad Request", "400 Bad Request");
  }
  // If the field is present, it must be one field naming chunked alone: "gzip, chunked" contains
  // the token but fails on its comma.
  std::size_t codings = message.count(bhttp::field::transfer_encoding);
  std::string_view coding = message[bhttp::field::transfer_encoding];
  if (codings > 1 || (codings == 1 && (!HasToken(coding, "chunked") ||
                                       coding.find(',') != std::string_view::npos))) {
    return rawError("501 Not Implemented", "Unsupported transfer encoding");
  }
  // version() is ten times the major number plus the minor: 11 / 10 gives 1, 20 / 10 gives 2.
  if (message.version() / 10 != 1) {
    constexpr std::string_view kText =
        "505 HTTP Version Not Supported: unsupported protocol version";
    return rawError(kText, kText);
  }
  std::size_t hosts = message.count(bhttp::field::host);
  if (message.version() >= 11 && hosts == 0 && message.method() != bhttp::verb::connect) {
    constexpr std::string_view kText = "400 Bad Request: missing required Host header";
    return rawError(kText, kText);
  }
  if (hosts > 1) {
    constexpr std::string_view kText = "400 Bad Request: too many Host headers";
    return rawError(kText, kText);
  }
  return std::nullopt;
}

std::optional<std::string> RefuseBody(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    return tooLarge();
  }
  // The category test takes in the parser's errors as a group; the two left out are those
  // EndOfStream returns once the peer has stopped sending.
  const bool framingError =
      ec.category() == boost::system::error_code(bhttp::error::bad_chunk).category() &&
      ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
  if (framingError) {
    return rawError("400 Bad Request", "400 Bad Request");
  }
  return std::nullopt;
}

RequestFraming::RequestFraming(const RequestLimits& limits)
    : limits_(limits), buffer_(limits.headerBytes) {
  // The parser refers to this function object instead of copying it, and the lambda holds this.
  // Both must stay in place while parser_ lives, which the deleted copy operations ensure.
  onChunkHeader_ = [this](std::uint64_t size, boost::beast::string_view, error_code&) {
    chunkLeft_ = size;
  };
}

void RequestFraming::Begin() {
  parser_.emplace(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(ArenaAllocator<char>(arena_)));
  parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
  parser_->body_limit(limits_.bodyBytes);
  parser_->on_chunk_header(onChunkHeader_);
  scanned_ = 0;
  lines_ = 0;
  lineStart_ = 0;
  headerEndSeen_ = false;
  consumedTail_ = {};
  chunkLeft_ = 0;
  firstChunk_ = true;
}

void RequestFraming::End(Memory memory) {
  parser_.reset();
  if (memory == Memory::Free) {
    arena_.Free();
  } else {
    arena_.Reset();
  }
}

Request RequestFraming::MakeRequest(ContextPtr context, BodySource* body) {
  const auto& message = parser_->get();
  headers_.Clear();
  headers_.Reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    headers_.Add(field.name_string(), field.value());
  }
  target_.assign(message.target());
  return Request(std::string(message.method_string()), std::move(target_), std::move(headers_),
                 std::move(context), body);
}

void RequestFraming::Recycle(Request& request) {
  request.GiveBack(target_, headers_);
  if (target_.capacity() > kKeptTargetBytes) {
    target_ = std::string();  // a rare long target is not kept
  }
}

// The view points into buffer_: Prepare, Release and Discard can invalidate it.
std::string_view RequestFraming::Unparsed() const {
  auto data = buffer_.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

boost::asio::mutable_buffer RequestFraming::Prepare(std::size_t max) {
  if (buffer_.capacity() == 0) {
    // A buffer without memory is a connection's that waits for a request
    // which may not have come yet (a new one, or one idle until now), and
    // thousands may wait at once: it starts small, and grows on the next read.
    max = std::min(max, kFirstReadSize);
  }
  const std::size_t room = buffer_.max_size() - buffer_.size();
  return buffer_.prepare(std::min(max, room));
}

void RequestFraming::Release(std::size_t keep) {
  if (buffer_.size() == 0 && buffer_.capacity() > keep) {
    buffer_.shrink_to_fit();
  }
  if (keep == 0 && !parser_) {
    arena_.Free();
  }
}

void RequestFraming::Discard() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (!parser_) {
    arena_.Free();
  }
}

// Separates a close between requests, where the parser has seen no byte, from one in the middle of
// a request.
RequestFraming::error_code RequestFraming::EndOfStream() const {
  return parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
}

std::size_t RequestFraming::put(std::string_view bytes, error_code& ec) {
  std::size_t used = 0;
  try {
    used = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    // A field too long for the parser's storage (one that the line scan of
    // ParseHeader did not see, as in a folded value): refused like the others.
    ec = bhttp::error::header_limit;
    return 0;
  }
  if (used > 0) {
    for (std::size_t i = 0; i < consumedTail_.size(); ++i) {
      const std::size_t back = consumedTail_.size() - i;  // 3, 2, 1
      consumedTail_[i] = used >= back ? bytes[used - back] : consumedTail_[i + used];
    }
    buffer_.consume(used);
    scanned_ -= std::min(scanned_, used);
    lineStart_ -= std::min(lineStart_, used);
  }
  return used;
}

// Looks for CR LF CR before the newline. With the newline at index 1, the CR is data[0] and the
// two bytes before it are consumedTail_[2] and [1].
bool RequestFraming::headerEndsAt(std::size_t newline) const {
  const std::string_view data = Unparsed();
  auto at = [&](std::size_t back) {
    // The byte back places before the newline, possibly one already consumed.
    return back <= newline ? data[newline - back]
                           : consumedTail_[consumedTail_.size() - (back - newline)];
  };
  return at(1) == '\r' && at(2) == '\n' && at(3) == '\r';
}

RequestFraming::error_code RequestFraming::ParseHeader() {
  // The parser stores each field with an allocation of its own once the
  // block is complete: count the lines before it sees them all.
  const std::string_view data = Unparsed();
  while (!headerEndSeen_) {
    const std::size_t newline = data.find('\n', scanned_);
    const std::size_t lineEnd = newline == std::string_view::npos ? data.size() : newline;
    // Past the request line, a field too long to store is refused as soon
    // as it shows, without waiting for the rest of it.
    if (lines_ > 0 && fieldTooLong(data.substr(lineStart_, lineEnd - lineStart_))) {
      return bhttp::error::header_limit;
    }
    if (newline == std::string_view::npos) {
      scanned_ = data.size();
      break;
    }
    scanned_ = newline + 1;
    lineStart_ = scanned_;
    if (headerEndsAt(newline)) {
      headerEndSeen_ = true;
    } else if (++lines_ > limits_.headerFields + 1) {  // the request line and the fields
      return bhttp::error::header_limit;
    }
  }
  error_code ec;
  put(data, ec);
  if (!ec && !parser_->is_header_done()) {
    ec = bhttp::error::need_more;
  }
  return ec;
}

// Bytes beyond the end of the body stay buffered for the next request.
RequestFraming::error_code RequestFraming::ParseBody() {
  if (parser_->is_done()) {
    return {};
  }
  if (parser_->chunked()) {
    return parseChunked();
  }
  if (!Buffered()) {
    return bhttp::error::need_more;
  }
  error_code ec;
  put(Unparsed(), ec);
  if (!ec && !parser_->is_done()) {
    ec = bhttp::error::need_more;
  }
  return ec;
}

// Gives the parser one piece at a time: a chunk's data, a complete
// chunk-size line, or the last chunk with its whole trailer section, so
// nothing unbounded ever waits in the buffer for the parser to finish it.
RequestFraming::error_code RequestFraming::parseChunked() {
  error_code ec;
  while (!parser_->is_done()) {
    const std::string_view data = Unparsed();
    if (chunkLeft_ > 0) {
      // Data of the current chunk
      if (data.empty()) {
        return bhttp::error::need_more;
      }
      // Only this chunk's data goes in: with 10 bytes left and 16 buffered, the parser gets 10 and
      // the other 6 wait to be read as framing.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), chunkLeft_));
      chunkLeft_ -= put(data.substr(0, n), ec);
      if (ec) {
        return ec;
      }
      continue;
    }
    // A chunk-size line, after the CRLF that ends the previous chunk's data
    const std::size_t lineStart = firstChunk_ ? 0 : kCrlf.size();
    // One byte past the limit is searched, so a line just too long is found and refused below.
    const std::size_t lineEnd = std::min(data.size(), lineStart + limits_.chunkLineBytes + 1);
    const std::size_t newline = data.substr(0, lineEnd).find('\n', lineStart);
    if (newline == std::string_view::npos) {
      if (data.size() > lineStart + limits_.chunkLineBytes) {
        return bhttp::error::bad_chunk;
      }
      return bhttp::error::need_more;
    }
    if (newline + 1 - lineStart > limits_.chunkLineBytes) {
      return bhttp::error::bad_chunk;
    }
    if (!lastChunkLine(data.substr(lineStart, newline - lineStart))) {
      // Cleared so that a nonzero value after put proves the parser called onChunkHeader_ for this
      // line.
      chunkLeft_ = 0;
      scanned_ = 0;
      const std::size_t used = put(data.substr(0, newline + 1), ec);
      firstChunk_ = false;
      if (ec) {
        // The parser got a complete line, so wanting more means the line is malformed. Other
        // errors pass unchanged, such as body_limit, which RefuseBody answers with 413.
        return ec == bhttp::error::need_more ? bhttp::error::bad_chunk : ec;
      }
      if (used != newline + 1 || chunkLeft_ == 0) {
        return bhttp::error::bad_chunk;
      }
      continue;
    }
    // The last chunk: the parser takes its line, the trailer fields and the
    // empty line that ends them in one piece.
    const std::size_t trailerStart = newline + 1;
    // Starts at the size line's own CR, since "0\r\n\r\n" has no trailer fields. On later calls it
    // steps back three bytes, as the four-byte end mark may be split between reads.
    const std::size_t searchFrom = std::max(newline - 1, scanned_ > 3 ? scanned_ - 3 : 0);
    const std::size_t end = data.find(kEndOfFields, searchFrom);
    if (end == std::string_view::npos) {
      scanned_ = data.size();
      if (data.size() - trailerStart > limits_.trailerBytes) {
        return bhttp::error::bad_chunk;
      }
      return bhttp::error::need_more;
    }
    const std::size_t stop = end + kEndOfFields.size();
    const std::string_view trailers = data.substr(trailerStart, stop - trailerStart);
    // The extra line allowed is the empty one that closes the section.
    if (trailers.size() > limits_.trailerBytes ||
        static_cast<std::size_t>(std::count(trailers.begin(), trailers.end(), '\n')) >
            limits_.headerFields + 1) {
      return bhttp::error::bad_chunk;
    }
    put(data.substr(0, stop), ec);
    if (ec) {
      return ec == bhttp::error::need_more ? bhttp::error::bad_chunk : ec;
    }
    if (!parser_->is_done()) {
      return bhttp::error::bad_chunk;
    }
  }
  return {};
}

}  // namespace kestrova::http
