#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/env/dotenv.hpp"

namespace kestrova::env {
namespace {

// Writes .env texts into a private directory and clears the variables the
// tests use, before and after each test.
class DotEnvTest : public ::testing::Test {
 protected:
  // A variable that a test sets must be listed here, or it stays set for later tests in the same
  // process.
  static constexpr const char* kNames[] = {"KT_PLAIN",  "KT_EXPORTED", "KT_SPACED",   "KT_SINGLE",
                                           "KT_DOUBLE", "KT_COMMENT",  "KT_HASH",     "KT_EMPTY",
                                           "KT_MULTI",  "KT_CRLF",     "KT_TWICE",    "KT_KEEP",
                                           "KT_DOLLAR", "KT_QCOMMENT", "KT_BACKSLASH"};

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrova-dotenv-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Clear();
  }
  void TearDown() override {
    Clear();
    std::filesystem::remove_all(dir_);
  }

  // Replaces the file of any earlier call in the same test. The temporary stream is destroyed at
  // the end of its statement, so the text is flushed before the path is returned. Streaming a
  // std::string writes its full size, embedded NUL bytes included.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/.env";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Keeps an unset variable (nullopt) apart from one set to the empty string, a difference the
  // precedence and KT_EMPTY checks depend on.
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

 private:
  static void Clear() {
    for (const char* name : kNames) {
      unsetenv(name);
    }
  }
  std::string dir_;
};

TEST_F(DotEnvTest, ReadsTheCommonFormat) {
  std::string path = Write(
      "# a comment line\n"
      "\n"
      "KT_PLAIN=value\n"
      "export KT_EXPORTED=exported\n"
      "  KT_SPACED  =  spaced out  \n"
      "KT_SINGLE='single # kept \\n literal'\n"
      "KT_DOUBLE=\"line1\\nline2\\t\\\"q\\\" \\\\\"\n"
      "KT_COMMENT=before # after\n"
      "KT_HASH=a#b\n"
      "KT_EMPTY=\n"
      "KT_MULTI=\"first\n"
      "second\"\n"
      "KT_CRLF=windows\r\n"
      "KT_TWICE=first\n"
      "KT_TWICE=second\n"
      "KT_DOLLAR=$KT_PLAIN\n"
      "KT_QCOMMENT='quoted' # trailing comment\n"
      "KT_BACKSLASH=\"a\\qb\"");  // no final line feed
  ASSERT_TRUE(LoadDotEnv(path).has_value());

  const std::pair<const char*, const char*> want[] = {
      {"KT_PLAIN", "value"},
      {"KT_EXPORTED", "exported"},
      {"KT_SPACED", "spaced out"},
      {"KT_SINGLE", "single # kept \\n literal"},
      {"KT_DOUBLE", "line1\nline2\t\"q\" \\"},
      {"KT_COMMENT", "before"},
      {"KT_HASH", "a#b"},
      {"KT_EMPTY", ""},
      {"KT_MULTI", "first\nsecond"},
      {"KT_CRLF", "windows"},
      {"KT_TWICE", "second"},
      {"KT_DOLLAR", "$KT_PLAIN"},
      {"KT_QCOMMENT", "quoted"},
      {"KT_BACKSLASH", "a\\qb"},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Get(name), std::optional<std::string>(value));
  }
}

TEST_F(DotEnvTest, NeverReplacesAPresentVariable) {
  setenv("KT_EMPTY", "", 1);
  setenv("KT_KEEP", "from the environment", 1);
  std::string path =
      Write("KT_EMPTY=from file\nKT_KEEP=from file\nKT_PLAIN=from file\nKT_PLAIN=again\n");
  auto set = LoadDotEnv(path);
  ASSERT_TRUE(set.has_value());
  // Only what the file set, once each: that is what counts as coming from .env.
  EXPECT_EQ(*set, std::vector<std::string>{"KT_PLAIN"});
  EXPECT_EQ(Get("KT_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(Get("KT_KEEP"), std::optional<std::string>("from the environment"));
  EXPECT_EQ(Get("KT_PLAIN"), std::optional<std::string>("again"));
}

// Each body has a valid first line and a bad second one. KT_PLAIN staying unset shows that a good
// line is not applied ahead of a later error.
TEST_F(DotEnvTest, MalformedFileFailsAndSetsNothing) {
  const char* bodies[] = {
      "KT_PLAIN=ok\nKT_EXPORTED\n",              // no '='
      "KT_PLAIN=ok\n1KT=x\n",                    // a name must not start with a digit
      "KT_PLAIN=ok\nKT-DASH=x\n",                // no '-' in names
      "KT_PLAIN=ok\n=x\n",                       // no name
      "KT_PLAIN=ok\nKT_SINGLE='never closed\n",  // unterminated quote
      "KT_PLAIN=ok\nKT_DOUBLE=\"a\" b\n",        // text after the closing quote
      "KT_PLAIN=ok\nexport\n",                   // a lone export
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto status = LoadDotEnv(Write(body));
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().message().find("malformed .env line 2"), std::string::npos)
        << status.error().message();
    EXPECT_EQ(Get("KT_PLAIN"), std::nullopt);
  }
}

TEST_F(DotEnvTest, ValueWithNulFailsAndSetsNothing) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after \0; a plain const char* would end the text there.
  const std::string bodies[] = {
      "KT_PLAIN=ok\nKT_DOUBLE=\"cut\0here\"\n"s,
      "KT_PLAIN=ok\nKT_DOUBLE=cut\0here\n"s,
  };
  for (const std::string& body : bodies) {
    auto status = LoadDotEnv(Write(body));
    ASSERT_FALSE(status.has_value());
    // The text after the variable name is the system's message for EINVAL.
    EXPECT_EQ(status.error().message(), "setenv KT_DOUBLE: Invalid argument");
    EXPECT_EQ(Get("KT_PLAIN"), std::nullopt);
    EXPECT_EQ(Get("KT_DOUBLE"), std::nullopt);
  }
  // A variable already present is never set, so its line cannot fail.
  setenv("KT_DOUBLE", "kept", 1);
  ASSERT_TRUE(LoadDotEnv(Write(bodies[0])).has_value());
  EXPECT_EQ(Get("KT_DOUBLE"), std::optional<std::string>("kept"));
  EXPECT_EQ(Get("KT_PLAIN"), std::optional<std::string>("ok"));
}

TEST_F(DotEnvTest, MissingFileFails) {
  auto status = LoadDotEnv("/nonexistent/kestrova/.env");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "open /nonexistent/kestrova/.env: No such file or directory");

  // A directory can be opened for reading on Linux, and only the read fails, so the message names
  // the other step.
  auto directory = LoadDotEnv("/tmp");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read /tmp: Is a directory");
}

}  // namespace
}  // namespace kestrova::env
