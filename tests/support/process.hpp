// Runs the service binary as a child process for end-to-end tests: a given
// environment, its standard error captured line by line, signals and the
// exit status by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::testing {

class ChildProcess {
 public:
  // Starts path in directory cwd with exactly the environment env
  // ("NAME=value" entries) and the arguments args; standard input is
  // /dev/null. Throws on failure.
  ChildProcess(const std::string& path, const std::vector<std::string>& env, const std::string& cwd,
               const std::vector<std::string>& args = {});
  // Kills the child (by its pid) when it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal);

  // The first captured line containing text, waiting up to timeout.
  std::optional<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds timeout);
  // Every line captured so far.
  std::vector<std::string> Lines();

  // The exit status, or 128 + the signal that ended it; nullopt when the
  // child is still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void readLines(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The environment an end-to-end test starts the service with: the
// sanitizer settings and PATH of this process, the given entries, and the
// entries of KESTROVA_TEST_SERVICE_ENV.
std::vector<std::string> ServiceEnvironment(const std::vector<std::string>& entries);

// A fresh empty directory (so no .env is picked up), removed by the caller.
std::string MakeTempDir();

// The service registers for SIGINT and SIGTERM just after it starts
// listening; a signal before that ends it the default way. Waits, at most
// limit, until /proc shows both caught.
bool AwaitSignalsCaught(pid_t pid, std::chrono::milliseconds limit);

}  // namespace kestrova::testing
