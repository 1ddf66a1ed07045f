// What a server reports about the requests it serves, for whoever counts
// them (the service's metrics). Observers are called on the connections'
// threads, once per request: they must be cheap and must not block.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/response.hpp"

namespace kestrova::http {

class Observer {
 public:
  virtual ~Observer() = default;
  // A request a handler answered (r.Route() names the route that matched),
  // from the end of its headers to the end of its answer.
  virtual void Served(const Request& r, int status, std::chrono::nanoseconds took) noexcept = 0;
  // An answer the server wrote itself, refusing a request no handler saw
  // ("HTTP/1.1 431 Request Header Fields Too Large\r\n...").
  virtual void Refused(std::string_view rawAnswer) noexcept = 0;
};

// Reports a request to the observer (if any) when it goes out of scope.
class ObservedRequest {
 public:
  ObservedRequest(Observer* observer, const Request& request, const ResponseBuffer& response)
      : observer_(observer),
        request_(request),
        response_(response),
        started_(observer != nullptr ? std::chrono::steady_clock::now()
                                     : std::chrono::steady_clock::time_point{}) {}
  ~ObservedRequest() {
    if (observer_ != nullptr) {
      observer_->Served(request_, response_.Status(), std::chrono::steady_clock::now() - started_);
    }
  }
  ObservedRequest(const ObservedRequest&) = delete;
  ObservedRequest& operator=(const ObservedRequest&) = delete;

 private:
  Observer* observer_;
  const Request& request_;
  const ResponseBuffer& response_;
  std::chrono::steady_clock::time_point started_;
};

// The status of a raw "HTTP/1.1 431 ..." answer the server wrote itself, 0
// when it has none.
inline int RawAnswerStatus(std::string_view answer) noexcept {
  std::size_t space = answer.find(' ');
  if (space == std::string_view::npos || answer.size() < space + 4) {
    return 0;
  }
  int status = 0;
  for (char c : answer.substr(space + 1, 3)) {
    if (c < '0' || c > '9') {
      return 0;
    }
    status = status * 10 + (c - '0');
  }
  return status;
}

inline void NoteRefused(Observer* observer, std::string_view rawAnswer) noexcept {
  if (observer != nullptr) {
    observer->Refused(rawAnswer);
  }
}

}  // namespace kestrova::http
