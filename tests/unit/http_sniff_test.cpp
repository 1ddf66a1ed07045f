/*
 * Pins the content type that DetectContentType picks from the bytes of a body alone, through one
 * table of samples covering text, markup, known file signatures and binary data.
 */
#include "internal/platform/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::http {
namespace {

TEST(DetectContentType, Table) {
  struct Case {
    std::string data;
    std::string_view type;
  };
  // Samples holding a NUL are built with an explicit length, since a plain literal would be cut
  // there. In the last one the NUL sits at index 600, beyond the bytes examined, so the data still
  // counts as text.
  const Case cases[] = {
      {"OK", "text/plain; charset=utf-8"},
      {R"({"error":"x"})", "text/plain; charset=utf-8"},
      {"line\r\n\ttab\x1b", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<a", "text/plain; charset=utf-8"},  // a tag needs a following space or '>'
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("text\x00more", 9), "application/octet-stream"},
      {std::string(600, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},  // past 512
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
  }
}

}  // namespace
}  // namespace kestrova::http
