// A raw-bytes HTTP/1.1 client over loopback for wire tests: what goes out is
// exactly what the test wrote, what comes back is returned unparsed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port, from the loopback address source when given
  // ("127.0.0.2": any of 127.0.0.0/8 is this machine); throws when it cannot.
  explicit RawClient(std::uint16_t port, std::string_view source = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Writes every byte; false when the connection is gone.
  bool Send(std::string_view bytes);
  // Ends the sending direction (the server sees end of stream).
  void ShutdownWrite();

  // Reads one response: the header block and a body of Content-Length bytes
  // (none when bodyless, e.g. for HEAD or 1xx/204/304), or a chunked body
  // given with its chunks joined. Returns what arrived
  // when the connection closes or the time runs out first.
  std::string ReadResponse(bool bodyless = false,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the server closes the connection; throws on time-out.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closes the connection within timeout without
  // sending anything more.
  bool ClosedWithoutData(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // Reads more into buffered_; false on close or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string buffered_;
};

// A loopback port nobody listens on right now.
std::uint16_t FreeLoopbackPort();

// The response with its Date value replaced by "<date>", for exact comparisons.
std::string MaskDate(std::string response);

}  // namespace kestrova::testing
