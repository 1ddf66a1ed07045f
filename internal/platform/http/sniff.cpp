#include "internal/platform/http/sniff.hpp"

#include <array>

namespace kestrova::http {

namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text: control characters other than tab, line
// feed, form feed, carriage return and escape.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// An HTML tag such as "<HTML" matched without regard to case and followed by
// a space or '>'.
bool matchesHTMLTag(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read below: a body of just "<B" is too short to match.
  if (data.size() < tag.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    // Only the data is folded, so a tag written in lower case in the table would never match.
    if (upper(data[i]) != tag[i]) {
      return false;
    }
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

// The literals hold zero bytes, so their lengths come from the arrays.
template <std::size_t N>
constexpr std::string_view bytes(const char (&s)[N]) {
  // N counts the terminating zero, hence N - 1. Measured as a C string, an icon prefix would come
  // out empty, and an empty prefix matches every body.
  return std::string_view(s, N - 1);
}

// The size must equal the number of entries: a surplus slot would hold an empty prefix and match
// everything.
constexpr std::array<Signature, 19> kSignatures{{
    {bytes("%PDF-"), "application/pdf"},
    {bytes("%!PS-Adobe-"), "application/postscript"},
    {bytes("\xFE\xFF"), "text/plain; charset=utf-16be"},
    {bytes("\xFF\xFE"), "text/plain; charset=utf-16le"},
    {bytes("\xEF\xBB\xBF"), "text/plain; charset=utf-8"},
    {bytes("\x00\x00\x01\x00"), "image/x-icon"},
    {bytes("\x00\x00\x02\x00"), "image/x-icon"},
    {bytes("BM"), "image/bmp"},
    {bytes("GIF87a"), "image/gif"},
    {bytes("GIF89a"), "image/gif"},
    {bytes("\x89PNG\x0D\x0A\x1A\x0A"), "image/png"},
    {bytes("\xFF\xD8\xFF"), "image/jpeg"},
    {bytes("OggS\x00"), "application/ogg"},
    {bytes("ID3"), "audio/mpeg"},
    {bytes("\x1F\x8B\x08"), "application/x-gzip"},
    {bytes("PK\x03\x04"), "application/zip"},
    {bytes("Rar!\x1A\x07\x00"), "application/x-rar-compressed"},
    {bytes("Rar!\x1A\x07\x01\x00"), "application/x-rar-compressed"},
    {bytes("\x00\x61\x73\x6D"), "application/wasm"},
}};

// The terminator check keeps short tags from claiming longer ones: "<B" rejects "<BODY>" because
// 'O' follows.
constexpr std::array<std::string_view, 17> kHTMLTags{"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};

bool hasPrefix(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);

  std::size_t first = 0;
  while (first < data.size() && isWhitespace(static_cast<unsigned char>(data[first]))) {
    ++first;
  }
  // Every tag begins with '<', and a signature is tried only where its
  // first byte is: most bodies (JSON, plain text) are told by a few compares.
  std::string_view trimmed = data.substr(first);
  if (trimmed.starts_with('<')) {
    for (std::string_view tag : kHTMLTags) {
      if (matchesHTMLTag(trimmed, tag)) {
        return "text/html; charset=utf-8";
      }
    }
    if (hasPrefix(trimmed, "<?xml")) {
      return "text/xml; charset=utf-8";
    }
  }

  for (const Signature& sig : kSignatures) {
    if (!data.empty() && data[0] == sig.prefix[0] && hasPrefix(data, sig.prefix)) {
      return sig.type;
    }
  }
  if (data.size() >= 14 && hasPrefix(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && hasPrefix(data, "RIFF") && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }

  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kestrova::http
