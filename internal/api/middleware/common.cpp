#include "internal/api/middleware/common.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "internal/platform/env/duration.hpp"
#include "internal/platform/log/logger.hpp"

namespace kestrova::middleware {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence the std::free deleter. A name that is
  // not a mangled C++ name, such as "main", gives a non-zero status and is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// One line per frame: the function when the dynamic symbol table names it,
// always the object and the offset into it, which addr2line resolves. The
// trace is formatted here without running addr2line, which would block the
// request's thread.
std::string formatStack(const boost::stacktrace::stacktrace& stack) {
  std::string out;
  std::size_t index = 0;
  for (const auto& frame : stack) {
    const void* address = frame.address();
    char line[64];
    std::snprintf(line, sizeof line, "#%zu %p ", index++, address);
    out.append(line);
    Dl_info info{};
    if (dladdr(address, &info) != 0) {
      if (info.dli_sname != nullptr) {
        out.append(demangle(info.dli_sname)).append(" ");
      }
      if (info.dli_fname != nullptr) {
        // The offset is relative to where the object was loaded, so it stays the same when the
        // load address changes: address 0x7f10001234 with base 0x7f10000000 prints "+0x1234".
        std::snprintf(line, sizeof line, "+0x%zx",
                      static_cast<std::size_t>(static_cast<const char*>(address) -
                                               static_cast<const char*>(info.dli_fbase)));
        out.append("in ").append(info.dli_fname).append(line);
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string panicValue(std::exception_ptr panic) {
  // An exception_ptr does not reveal its type, so the exception is thrown again to reach what().
  // The text is copied into the returned string before the exception can go away.
  try {
    std::rethrow_exception(std::move(panic));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

http::Handler Logger(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    const auto start = std::chrono::steady_clock::now();
    responseWriter wrapped(w);
    co_await next(wrapped, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One buffer per thread, reused from request to request.
    thread_local std::string line;
    line.clear();
    line.append(r.Method()).append(" ").append(r.Target()).append(" ");
    // A body that broke a limit has the server's refusal sent in place of
    // the handler's answer: the line tells what went out.
    const int refused = r.BodyRefusalStatus();
    line.append(std::to_string(refused != 0 ? refused : wrapped.statusCode)).append(" ");
    line.append(env::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    log::PrintSoon(line);
    if (line.capacity() > (std::size_t{1} << 16)) {
      line = std::string();  // a rare long target is not kept
    }
  };
}

http::Handler Recovery(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    std::exception_ptr panic;
    std::string stack;
    try {
      co_await next(w, r);
    } catch (...) {
      panic = std::current_exception();
      stack = formatStack(boost::stacktrace::stacktrace());
    }
    // A normal return leaves panic empty, and whatever the handler wrote stands.
    if (!panic) {
      co_return;
    }
    log::Print("panic: " + panicValue(panic) + "\n" + stack);
    http::Error(w, "internal server error", 500);
  };
}

http::Middleware CORS(std::vector<std::string> allowedOrigins) {
  return [allowedOrigins = std::move(allowedOrigins)](http::Handler next) -> http::Handler {
    return [allowedOrigins, next = std::move(next)](http::ResponseWriter& w,
                                                    http::Request& r) -> Task<void> {
      std::string_view origin = r.Header().Get("Origin");
      for (const std::string& allowed : allowedOrigins) {
        if (allowed == "*" || allowed == origin) {
          http::Headers& h = w.Header();
          h.Set("Access-Control-Allow-Origin", origin);
          h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS");
          h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
          h.Set("Access-Control-Max-Age", "86400");
          break;
        }
      }
      // With origins configured every answer depends on the Origin header,
      // also one without the four headers: a cache must not hand it to
      // another origin.
      if (!allowedOrigins.empty()) {
        w.Header().Set("Vary", "Origin");
      }
      if (r.Method() == "OPTIONS") {
        w.WriteHeader(204);
        return http::Answered();
      }
      return next(w, r);
    };
  };
}

}  // namespace kestrova::middleware
