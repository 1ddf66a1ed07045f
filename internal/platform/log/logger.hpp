// The standard logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with one write(2)
// so that concurrent lines never interleave: lines that a pipe or a regular
// file takes whole in one write are written side by side, every other line
// alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

namespace kestrova::log {

void Print(std::string_view message);

// The same line, for one of many a thread's event loop prints (the access
// log): it waits in the thread's buffer until the loop has run the handlers
// that were ready, and leaves with the thread's other waiting lines in one
// write of at most PIPE_BUF bytes. loop is the executor of the event loop
// that runs the calling thread (an io_context's); with any other the line
// is written at once. Print from the same thread writes the waiting lines
// first; a thread that ends writes what is left.
void PrintSoon(std::string_view message, const boost::asio::any_io_executor& loop);

}  // namespace kestrova::log
