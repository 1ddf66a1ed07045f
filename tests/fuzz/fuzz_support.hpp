// Helpers of the fuzz targets: a property check that stops the run (so that
// libFuzzer keeps the input, and the replay test fails on it) and a way to
// run a coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "internal/platform/task.hpp"

namespace kestrova::fuzz {

// Aborts with the property and its details when ok is false.
inline void Check(bool ok, std::string_view property, std::string_view detail = {}) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %.*s\n  %.*s\n", static_cast<int>(property.size()),
                 property.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
  }
}

// Runs task to its end on this thread's I/O context (made once: a context
// per input would cost more than the code under test); an exception escapes
// from here.
inline void Run(Task<void> task) {
  static thread_local boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace kestrova::fuzz
