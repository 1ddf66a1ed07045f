// The text format of the values the database exchanges: parameters in
// $-order, result cells, and the encoders and decoders of the plain kinds.
// A value kind of a higher layer takes part through two members of its own
// (the concepts below), so this side never needs to know it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"

namespace kestrova::pg {

// Parameter values in PostgreSQL text format, in $-order; absent is NULL.
// A thread keeps a few lists of values that were done with, and hands them
// to its next statements, so that most statements allocate none for them.
class Params {
 public:
  Params() = default;
  Params(const Params&) = default;
  Params(Params&&) noexcept = default;
  Params& operator=(const Params&) = default;
  Params& operator=(Params&&) noexcept = default;
  ~Params();

  // Room for n values, so that adding them moves nothing.
  void Reserve(std::size_t n);
  void AddNull() { values_.emplace_back(std::nullopt); }
  void AddText(std::string value) { values_.emplace_back(std::move(value)); }
  std::size_t size() const { return values_.size(); }
  const std::optional<std::string>& at(std::size_t i) const { return values_[i]; }

 private:
  std::vector<std::optional<std::string>> values_;
};

// Encoders of the plain kinds; value kinds encode themselves through a member
// `void EncodeParam(Params&) const`.
void Encode(Params& p, std::int64_t v);
void Encode(Params& p, std::int32_t v);
void Encode(Params& p,
            double v);  // shortest round-trip text; NaN and infinities as PostgreSQL spells them
void Encode(Params& p, bool v);
void Encode(Params& p, std::string_view v);
inline void Encode(Params& p, const std::string& v) {
  Encode(p, std::string_view(v));
}
inline void Encode(Params& p, const char* v) {
  Encode(p, std::string_view(v));
}
void Encode(Params& p, const std::vector<std::string>& v);  // a text[] literal

template <class T>
concept SelfEncoding = requires(const T& v, Params& p) {
  v.EncodeParam(p);
};

template <SelfEncoding T>
void Encode(Params& p, const T& v) {
  v.EncodeParam(p);
}

template <class... A>
Params MakeParams(const A&... args) {
  Params p;
  p.Reserve(sizeof...(A));
  (Encode(p, args), ...);
  return p;
}

// One result cell in text format.
struct Cell {
  std::string_view text;
  bool null = false;
};

// Decoders of the plain kinds (a null cell fails them); value kinds decode
// themselves through a member `Status DecodeCell(const Cell&)`.
Status Decode(const Cell& c, std::int64_t& out);
Status Decode(const Cell& c, std::int32_t& out);
Status Decode(const Cell& c, double& out);
Status Decode(const Cell& c, bool& out);
Status Decode(const Cell& c, std::string& out);

template <class T>
concept SelfDecoding = requires(T& v, const Cell& c) {
  { v.DecodeCell(c) } -> std::same_as<Status>;
};

template <SelfDecoding T>
Status Decode(const Cell& c, T& out) {
  return out.DecodeCell(c);
}

}  // namespace kestrova::pg
