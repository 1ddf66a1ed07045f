// Shared helpers of the test suites.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "internal/platform/task.hpp"

namespace kestrova::testing {

// The database the scripts started for this test run (KESTROVA_TEST_DATABASE_URL).
// Throws when it is not set, so a suite that needs it fails loudly.
std::string TestDatabaseURL();
// The URL the service under test is given for that database: the same one,
// or KESTROVA_TEST_SERVICE_DATABASE_URL when set (a pooler in front of it).
std::string ServiceDatabaseURL();

// Runs a coroutine to completion on a private io_context with `threads`
// threads and returns its result; gives up after `limit`.
template <class T>
T RunTask(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

}  // namespace kestrova::testing
