// Runs a program to its end for tests: given arguments, environment and
// working directory, its output and exit status captured, bounded in time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::testing {

struct CommandResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs path with args in cwd and exactly the environment env ("NAME=value");
// standard input is /dev/null. Kills it and throws when it runs past limit.
CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& cwd,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kestrova::testing
