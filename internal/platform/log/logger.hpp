// The standard logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, whole and in the order the
// lines were printed, whichever thread printed them. The process writes its
// lines from one place at a time, in writes of at most PIPE_BUF bytes that
// end at a line's end (a longer line alone), so that a pipe or a file shared
// with other writers takes every line whole.
#pragma once

#include <string_view>

namespace kestrova::log {

// Writes the line before it returns, after every line still waiting.
void Print(std::string_view message);

// The same line for one of many (the access log): it waits in the process's
// buffer and leaves with the lines around it in few writes, at the latest
// 50 ms after the first of them was printed, and in any case before the next
// Print, at exit, and before an assertion's report. A printer that finds the
// buffer very full writes it out itself, so that a slow reader holds the
// printers back rather than the memory growing.
void PrintSoon(std::string_view message);

// Writes every waiting line now.
void Flush();

}  // namespace kestrova::log
