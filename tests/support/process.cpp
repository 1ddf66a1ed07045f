#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrova::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& env,
                           const std::string& cwd, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> envp;
  for (const auto& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // In the child only async-signal-safe calls until exec.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(pipeFds[1], 2);
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  reader_ = std::thread([this, fd = pipeFds[0]] { readLines(fd); });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) {
    // The reader uses this object's members, so it has to end before they are destroyed.
    reader_.join();
  }
}

void ChildProcess::readLines(int fd) {
  std::string partial;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    partial.append(chunk, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    // A read can end in the middle of a line: "a\nb" stores "a" and keeps "b" for the next read.
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (!partial.empty()) {
    lines_.push_back(partial);
  }
  eof_ = true;
  changed_.notify_all();
}

void ChildProcess::Signal(int signal) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (!status_) {
    ::kill(pid_, signal);
  }
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view text,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(text) != std::string::npos) {
        return lines_[seen];
      }
    }
    // Lines may have arrived together with the time-out, so the rest is searched once more before
    // giving up.
    if (eof_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].find(text) != std::string::npos) {
          return lines_[seen];
        }
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child's standard error is complete once it has exited.
  std::unique_lock lock(mutex_);
  // Lets the reader drain the pipe, but not for ever: another process holding the write end would
  // delay end of file.
  changed_.wait_for(lock, std::chrono::seconds(2), [this] { return eof_; });
  return status_;
}

std::vector<std::string> ServiceEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* value = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  env.insert(env.end(), entries.begin(), entries.end());
  // Settings a whole test run adds to every service it starts, as
  // whitespace-separated NAME=value entries (scripts/test's pooler pass).
  if (const char* extra = std::getenv("KESTROVA_TEST_SERVICE_ENV")) {
    std::istringstream words(extra);
    for (std::string entry; words >> entry;) {
      env.push_back(entry);
    }
  }
  return env;
}

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-e2e-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return pattern;
}

bool AwaitSignalsCaught(pid_t pid, std::chrono::milliseconds limit) {
  // Signal n is bit n - 1 of the mask: SIGINT (2) and SIGTERM (15) together give 0x4002.
  const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigCgt:") &&
          (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrova::testing
