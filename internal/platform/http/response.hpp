// The server's response writer: it keeps the whole answer of one request in
// memory (handlers build complete bodies) and turns it into HTTP/1.1 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/handler.hpp"

namespace kestrova::http {

class ResponseBuffer final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  StreamingWriter* Streaming() override { return streaming_; }
  void SetStreaming(StreamingWriter* streaming) { streaming_ = streaming; }

  // The status on the wire: the first one set, 200 when none was.
  int Status() const { return status_ == 0 ? 200 : status_; }
  // The headers as they stood when the status was set (the current ones when
  // the handler never set it).
  const Headers& SentHeaders() const { return status_ == 0 ? headers_ : sent_; }
  std::string_view Body() const { return body_; }

  // Ready for the next request; keeps the buffers' capacity.
  void Reset();
  // Frees the headers, keeping the status: for an answer whose headers are
  // on the wire and that stays open (a stream).
  void DropHeaders();

 private:
  Headers headers_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  StreamingWriter* streaming_ = nullptr;
};

// How the answer is framed on this connection.
struct Framing {
  bool head = false;         // the request method was HEAD: no body goes out
  bool http10 = false;       // the request was HTTP/1.0
  bool closeAfter = false;   // the connection closes after this answer
  bool keepAlive10 = false;  // an HTTP/1.0 client asked to keep the connection
  // The body follows as it is made: chunked (HTTP/1.1) or up to the close,
  // and only the header block is serialised here.
  bool streamed = false;
};

// Whether a comma-separated header value contains token (ASCII case ignored).
bool HasToken(std::string_view value, std::string_view token);

// Appends the status line, the headers (the handler's sorted by name, then
// Date, Content-Length, Content-Type, Connection as needed) and the body.
void SerializeResponse(const ResponseBuffer& response, const Framing& framing, std::string& out);

}  // namespace kestrova::http
