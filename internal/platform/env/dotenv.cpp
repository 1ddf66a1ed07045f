// The accepted format, one assignment per line:
//   NAME=value            the value runs to the end of the line; " #" starts a
//                         comment; surrounding blanks are dropped
//   export NAME=value     the same
//   NAME='value'          taken literally, may span lines
//   NAME="value"          \n \r \t \" \\ are escapes, may span lines
// Blank lines and lines whose first non-blank character is # are ignored.
// Nothing is expanded: "$OTHER" stays as written.
#include "internal/platform/env/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::env {

namespace {

using Assignment = std::pair<std::string, std::string>;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Status Parse(std::vector<Assignment>& out) {
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (Peek() == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      auto assignment = ParseAssignment();
      if (!assignment) {
        return std::unexpected(assignment.error());
      }
      out.push_back(std::move(*assignment));
      NextLine();
    }
    return {};
  }

 private:
  char Peek() const { return text_[pos_]; }
  bool AtLineEnd() const { return pos_ >= text_.size() || Peek() == '\n'; }

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(Peek())) {
      ++pos_;
    }
  }
  void SkipToLineEnd() {
    while (!AtLineEnd()) {
      ++pos_;
    }
  }
  void NextLine() {
    if (pos_ < text_.size()) {
      ++pos_;  // the line feed
      ++line_;
    }
  }

  std::unexpected<Error> Malformed(std::string_view reason) const {
    return Fail("malformed .env line " + std::to_string(line_) + ": " + std::string(reason));
  }

  Result<Assignment> ParseAssignment() {
    if (text_.compare(pos_, 7, "export ") == 0 || text_.compare(pos_, 7, "export\t") == 0) {
      pos_ += 7;
      SkipBlanks();
    }
    std::size_t start = pos_;
    if (AtLineEnd() || !IsNameStart(Peek())) {
      return Malformed("expected a variable name");
    }
    while (!AtLineEnd() && IsNameChar(Peek())) {
      ++pos_;
    }
    std::string name(text_.substr(start, pos_ - start));
    SkipBlanks();
    if (AtLineEnd() || Peek() != '=') {
      return Malformed("expected '=' after " + name);
    }
    ++pos_;
    SkipBlanks();
    auto value = ParseValue();
    if (!value) {
      return std::unexpected(value.error());
    }
    return Assignment{std::move(name), std::move(*value)};
  }

  Result<std::string> ParseValue() {
    if (AtLineEnd()) {
      return std::string();
    }
    char quote = Peek();
    if (quote != '\'' && quote != '"') {
      return ParseUnquoted();
    }
    std::size_t openedOn = line_;
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= text_.size()) {
        line_ = openedOn;
        return Malformed("unterminated quoted value");
      }
      char c = text_[pos_++];
      if (c == quote) {
        break;
      }
      if (c == '\n') {
        ++line_;
      }
      if (c == '\\' && quote == '"' && pos_ < text_.size()) {
        char escaped = text_[pos_];
        switch (escaped) {
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case '"':
            c = '"';
            break;
          case '\\':
            c = '\\';
            break;
          default:
            value.push_back('\\');
            continue;  // kept as written
        }
        ++pos_;
      }
      value.push_back(c);
    }
    // Only blanks or a comment may follow the closing quote.
    SkipBlanks();
    if (!AtLineEnd() && Peek() != '#') {
      return Malformed("unexpected text after the closing quote");
    }
    SkipToLineEnd();
    return value;
  }

  std::string ParseUnquoted() {
    std::size_t start = pos_;
    std::size_t end = pos_;
    while (!AtLineEnd()) {
      if (Peek() == '#' && IsBlank(text_[pos_ - 1])) {
        break;  // an inline comment
      }
      ++pos_;
      if (!IsBlank(text_[pos_ - 1])) {
        end = pos_;
      }
    }
    SkipToLineEnd();
    return std::string(text_.substr(start, end - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    return Fail("open " + path + ": " + std::strerror(error));
  }
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(error));
    }
    if (n == 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::vector<Assignment>> ParseDotEnv(std::string_view text) {
  std::vector<Assignment> assignments;
  if (auto parsed = Parser(text).Parse(assignments); !parsed) {
    return std::unexpected(parsed.error());
  }
  return assignments;
}

Result<std::vector<std::string>> LoadDotEnv(std::string_view path) {
  auto text = ReadFile(std::string(path));
  if (!text) {
    return std::unexpected(text.error());
  }
  auto parsed = ParseDotEnv(*text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  const std::vector<Assignment>& assignments = *parsed;
  // Decide against the environment as it was before the file: a later line
  // for the same name wins over an earlier one.
  std::vector<bool> present;
  present.reserve(assignments.size());
  for (const auto& [name, value] : assignments) {
    present.push_back(std::getenv(name.c_str()) != nullptr);
    // The environment cannot hold a NUL; refused before anything is set
    // rather than cut short there.
    if (!present.back() && value.find('\0') != std::string::npos) {
      return Fail("setenv " + name + ": " + std::strerror(EINVAL));
    }
  }
  std::vector<std::string> set;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const auto& [name, value] = assignments[i];
    if (present[i]) {
      continue;
    }
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      int error = errno;
      return Fail("setenv " + name + ": " + std::strerror(error));
    }
    if (std::find(set.begin(), set.end(), name) == set.end()) {
      set.push_back(name);
    }
  }
  return set;
}

}  // namespace kestrova::env
