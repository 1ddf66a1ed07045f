#include "internal/platform/http/request_framing.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace kestrova::http {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kEndOfFields = "\r\n\r\n";

// Whether a chunk-size line (without its CRLF) is the last chunk's: one or
// more zeros, then extensions or nothing.
bool lastChunkLine(std::string_view line) {
  std::size_t zeros = 0;
  while (zeros < line.size() && line[zeros] == '0') {
    ++zeros;
  }
  if (zeros == 0) {
    return false;
  }
  const char next = zeros < line.size() ? line[zeros] : ';';
  const bool hexDigit =
      (next >= '0' && next <= '9') || (next >= 'a' && next <= 'f') || (next >= 'A' && next <= 'F');
  return !hexDigit;
}

}  // namespace

RequestFraming::RequestFraming(const RequestLimits& limits)
    : limits_(limits), buffer_(limits.headerBytes) {
  onChunkHeader_ = [this](std::uint64_t size, boost::beast::string_view, error_code&) {
    chunkLeft_ = size;
  };
}

void RequestFraming::Begin() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
  parser_->body_limit(limits_.bodyBytes);
  parser_->on_chunk_header(onChunkHeader_);
  scanned_ = 0;
  lines_ = 0;
  headerEndSeen_ = false;
  consumedTail_ = {};
  chunkLeft_ = 0;
  firstChunk_ = true;
}

std::string_view RequestFraming::Unparsed() const {
  auto data = buffer_.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

boost::asio::mutable_buffer RequestFraming::Prepare(std::size_t max) {
  const std::size_t room = buffer_.max_size() - buffer_.size();
  return buffer_.prepare(std::min(max, room));
}

void RequestFraming::Release() {
  if (buffer_.size() == 0) {
    buffer_.shrink_to_fit();
  }
}

void RequestFraming::Discard() {
  buffer_.clear();
  buffer_.shrink_to_fit();
}

RequestFraming::error_code RequestFraming::EndOfStream() const {
  return parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
}

std::size_t RequestFraming::put(std::string_view bytes, error_code& ec) {
  std::size_t used = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (used > 0) {
    for (std::size_t i = 0; i < consumedTail_.size(); ++i) {
      const std::size_t back = consumedTail_.size() - i;  // 3, 2, 1
      consumedTail_[i] = used >= back ? bytes[used - back] : consumedTail_[i + used];
    }
    buffer_.consume(used);
    scanned_ -= std::min(scanned_, used);
  }
  return used;
}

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
    if (newline == std::string_view::npos) {
      scanned_ = data.size();
      break;
    }
    scanned_ = newline + 1;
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
      chunkLeft_ = 0;
      scanned_ = 0;
      const std::size_t used = put(data.substr(0, newline + 1), ec);
      firstChunk_ = false;
      if (ec) {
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
