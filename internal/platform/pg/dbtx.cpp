/*
 * Converts between C++ values and PostgreSQL's text format, and walks result sets held in memory.
 * Encoders append one text per value to Params, so the order of calls is the $-order. On the way
 * back, Rows keeps a cursor, At exposes a cell as a view into the libpq result, and a Decode
 * overload parses it, leaving the destination untouched when it fails. Row adds the single-row
 * case on top: the statement's error first, then the no-rows condition, then the cells.
 */
#include "internal/platform/pg/dbtx.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "internal/platform/from_chars.hpp"

namespace kestrova::pg {

const ErrorKind ErrNoRows{"no rows in result set"};

Error NoRowsError() {
  return Error("no rows in result set", &ErrNoRows);
}

namespace {

template <class Int>
void EncodeInteger(Params& p, Int v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room.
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
  // Rejects partly numeric text such as "12x", and values outside the type: 3000000000 fails for
  // int32 but fits int64.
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

void Encode(Params& p, std::int64_t v) {
  EncodeInteger(p, v);
}
void Encode(Params& p, std::int32_t v) {
  EncodeInteger(p, v);
}

void Encode(Params& p, double v) {
  // to_chars would write nan and inf, so the special values are spelled out before it is reached.
  if (std::isnan(v)) {
    p.AddText("NaN");
    return;
  }
  if (std::isinf(v)) {
    p.AddText(v > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // The shortest round-trip form of a double needs at most 24 characters, as in
  // -2.2250738585072014e-308.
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

// The elements a and b,c become {"a","b,c"}. An empty vector gives {}, an empty array and not
// NULL.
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
  // The server prints a boolean column as t or f; the long spellings appear when a boolean was
  // cast to text.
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
  // Copies the bytes, so the string outlives the result that the cell's view points into.
  out.assign(c.text);
  return {};
}

Rows::Rows(std::shared_ptr<pg_result> result) : result_(std::move(result)) {}

// The cursor starts at -1, before the first row. With two rows it goes to 0, then 1, then rests at
// 2, where further calls keep returning false and At finds no row.
bool Rows::Next() {
  if (!result_) {
    return false;
  }
  if (row_ + 1 >= PQntuples(result_.get())) {
    row_ = PQntuples(result_.get());
    return false;
  }
  ++row_;
  return true;
}

int Rows::Count() const {
  return result_ ? PQntuples(result_.get()) : 0;
}

int Rows::Columns() const {
  return result_ ? PQnfields(result_.get()) : 0;
}

// A position outside the set reads as a null cell, so the plain decoders report an error instead
// of reading past the result. The returned view is valid only while the result is alive.
Cell Rows::At(int column) const {
  if (!result_ || row_ < 0 || row_ >= PQntuples(result_.get()) || column < 0 ||
      column >= Columns()) {
    return Cell{{}, true};
  }
  // Asked first because PQgetvalue returns an empty string for NULL, which would look like an
  // empty text.
  if (PQgetisnull(result_.get(), row_, column) != 0) {
    return Cell{{}, true};
  }
  return Cell{std::string_view(PQgetvalue(result_.get(), row_, column),
                               static_cast<std::size_t>(PQgetlength(result_.get(), row_, column))),
              false};
}

Status Rows::CheckColumns(std::span<const std::string_view> keys) const {
  const int columns = Columns();
  // The sizes are compared first, so the loop cannot index past keys. Order counts as well:
  // columns id, name do not match keys name, id.
  bool same = static_cast<std::size_t>(columns) == keys.size();
  for (int i = 0; same && i < columns; ++i) {
    same = keys[static_cast<std::size_t>(i)] == PQfname(result_.get(), i);
  }
  if (same) {
    return {};
  }
  std::string message = "pg: the result's columns (";
  for (int i = 0; i < columns; ++i) {
    message.append(i > 0 ? ", " : "").append(PQfname(result_.get(), i));
  }
  message.append(") are not the record's keys (");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    message.append(i > 0 ? ", " : "").append(keys[i]);
  }
  message.append(")");
  return Fail(std::move(message));
}

// Scan and ScanRecord both start here, so each call on the same Row moves one row on; a second
// call after a single-row result gives the no-rows error.
Status Row::Advance() {
  if (!rows_) {
    return std::unexpected(rows_.error());
  }
  if (!rows_->Next()) {
    return std::unexpected(NoRowsError());
  }
  return {};
}

}  // namespace kestrova::pg
