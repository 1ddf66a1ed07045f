#include "internal/platform/pg/codec.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "internal/platform/from_chars.hpp"

namespace kestrova::pg {

namespace {

// The thread's spare lists, bounded in number and in each one's size.
constexpr std::size_t kSpareLists = 32;
constexpr std::size_t kSpareCapacity = 32;

struct SpareLists;
// Set once the thread's spare lists are destroyed (at the thread's end), for
// the lists that go after them.
thread_local bool spareListsGone = false;

struct SpareLists {
  SpareLists() { lists.reserve(kSpareLists); }
  SpareLists(const SpareLists&) = delete;
  SpareLists& operator=(const SpareLists&) = delete;
  ~SpareLists() { spareListsGone = true; }
  std::vector<std::vector<std::optional<std::string>>> lists;
};
thread_local SpareLists spareLists;

template <class Int>
void EncodeInteger(Params& p, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  p.AddText(std::string(buf, end));
}

Status NullCellError(std::string_view kind) {
  return Fail("cannot scan NULL into " + std::string(kind));
}

Status BadCellError(std::string_view kind, std::string_view text) {
  return Fail("cannot parse \"" + std::string(text) + "\" as " + std::string(kind));
}

template <class Int>
Status DecodeInteger(const Cell& c, Int& out, std::string_view kind) {
  if (c.null) {
    return NullCellError(kind);
  }
  Int value{};
  const char* first = c.text.data();
  const char* last = first + c.text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || c.text.empty()) {
    return BadCellError(kind, c.text);
  }
  out = value;
  return {};
}

// Array elements are always quoted, so texts such as NULL, {} or a comma stay
// plain texts; inside quotes only the quote and the backslash need escaping.
void AppendArrayElement(std::string& out, std::string_view element) {
  out.push_back('"');
  for (char ch : element) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
    }
    out.push_back(ch);
  }
  out.push_back('"');
}

}  // namespace

Params::~Params() {
  const std::size_t capacity = values_.capacity();
  if (capacity == 0 || capacity > kSpareCapacity || spareListsGone ||
      spareLists.lists.size() >= kSpareLists) {
    return;
  }
  values_.clear();
  spareLists.lists.push_back(std::move(values_));
}

void Params::Reserve(std::size_t n) {
  if (n > 0 && values_.capacity() == 0 && !spareListsGone && !spareLists.lists.empty()) {
    values_ = std::move(spareLists.lists.back());
    spareLists.lists.pop_back();
  }
  values_.reserve(n);
}

void Encode(Params& p, std::int64_t v) {
  EncodeInteger(p, v);
}
void Encode(Params& p, std::int32_t v) {
  EncodeInteger(p, v);
}

void Encode(Params& p, double v) {
  if (std::isnan(v)) {
    p.AddText("NaN");
    return;
  }
  if (std::isinf(v)) {
    p.AddText(v > 0 ? "Infinity" : "-Infinity");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  p.AddText(std::string(buf, end));
}

void Encode(Params& p, bool v) {
  p.AddText(v ? "true" : "false");
}

void Encode(Params& p, std::string_view v) {
  p.AddText(std::string(v));
}

void Encode(Params& p, const std::vector<std::string>& v) {
  std::string literal = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) {
      literal.push_back(',');
    }
    AppendArrayElement(literal, v[i]);
  }
  literal.push_back('}');
  p.AddText(std::move(literal));
}

Status Decode(const Cell& c, std::int64_t& out) {
  return DecodeInteger(c, out, "int64");
}
Status Decode(const Cell& c, std::int32_t& out) {
  return DecodeInteger(c, out, "int32");
}

Status Decode(const Cell& c, double& out) {
  if (c.null) {
    return NullCellError("float64");
  }
  if (c.text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  if (c.text == "Infinity") {
    out = std::numeric_limits<double>::infinity();
    return {};
  }
  if (c.text == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
    return {};
  }
  double value = 0;
  const char* first = c.text.data();
  const char* last = first + c.text.size();
  auto [end, ec] = FromChars(first, last, value);
  if (ec != std::errc() || end != last || c.text.empty()) {
    return BadCellError("float64", c.text);
  }
  out = value;
  return {};
}

Status Decode(const Cell& c, bool& out) {
  if (c.null) {
    return NullCellError("bool");
  }
  if (c.text == "t" || c.text == "true") {
    out = true;
    return {};
  }
  if (c.text == "f" || c.text == "false") {
    out = false;
    return {};
  }
  return BadCellError("bool", c.text);
}

Status Decode(const Cell& c, std::string& out) {
  if (c.null) {
    return NullCellError("string");
  }
  out.assign(c.text);
  return {};
}

}  // namespace kestrova::pg
