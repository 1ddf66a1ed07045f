#include "internal/platform/mail/dir_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kestrova::mail {

namespace {

SendResult storageFailure(const std::string& what, int error) {
  return SendResult{.outcome = Outcome::Temporary,
                    .reason = FailureReason::Storage,
                    .reply = what + ": " + std::strerror(error)};
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

DirTransport::DirTransport(std::string dir) : dir_(std::move(dir)) {
  std::error_code ignored;
  std::filesystem::create_directories(dir_, ignored);
}

SendResult DirTransport::Send(std::string_view, std::string_view, std::string_view message,
                              std::string_view fileName) {
  const std::string final = dir_ + "/" + std::string(fileName) + ".eml";
  // A name starting with a dot, so a reader that lists *.eml skips it.
  const std::string temporary =
      dir_ + "/." + std::string(fileName) + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return storageFailure("cannot create " + temporary, errno);
  }
  if (!writeAll(fd, message) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return storageFailure("cannot write " + temporary, error);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), final.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return storageFailure("cannot rename to " + final, error);
  }
  return SendResult{
      .outcome = Outcome::Accepted, .reason = FailureReason::None, .reply = "written to " + final};
}

}  // namespace kestrova::mail
