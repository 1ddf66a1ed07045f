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

inline void NoteRefused(Observer* observer, std::string_view rawAnswer) noexcept {
  if (observer != nullptr) {
    observer->Refused(rawAnswer);
  }
}

}  // namespace kestrova::http
