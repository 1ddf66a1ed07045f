// The one JSON writer of the service: streams into a buffer with the exact
// escapes and number forms clients rely on.
//   - strings: \" \\ \n \r \t, other control characters as \u00XX, < > & as
//     \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, every byte that is
//     not valid UTF-8 as \ufffd;
//   - floats: shortest round-trip digits, plain decimal for 1e-6 <= |x| < 1e21,
//     otherwise exponent form such as 1e+21 or 1e-7; NaN and infinities fail;
//   - records: fields in declaration order under their keys;
//   - Object: keys in ascending byte order;
//   - lists: [] when empty.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/record.hpp"

namespace kestrova::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Double(double v);  // NaN or infinity marks the writer failed
  void String(std::string_view v);
  // A number whose text is already valid JSON (a database numeric).
  void RawNumber(std::string_view text);

  void BeginObject();
  void Key(std::string_view key);
  // A key given as it is written, quoted and with its colon ("id":); a
  // record's keys come that way.
  void WrittenKey(std::string_view quotedKeyAndColon);
  void EndObject();
  void BeginArray();
  void EndArray();

  bool Failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

 private:
  void Separate();
  std::string& out_;
  // One entry per open container: whether it already holds an element.
  // Answers nest a few levels deep; these stay in place.
  boost::container::small_vector<bool, 16> stack_;
  bool afterKey_ = false;
  bool failed_ = false;
};

// A small answer built as a map: written with keys in ascending byte order.
using ObjectValue = std::variant<std::string, std::int64_t, bool>;
using Object = std::map<std::string, ObjectValue, std::less<>>;

template <class T>
concept SelfWriting = requires(const T& v, Writer& w) {
  v.WriteJSON(w);
};

template <class T>
void Write(Writer& w, const T& value);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}
// Whether every key of R is written as it is: ASCII letters, digits and "_".
template <Record R>
constexpr bool KeysArePlain() {
  bool plain = true;
  ForEachField<R>([&](const auto& field) {
    for (const char c : field.key) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_');
    }
  });
  return plain;
}
}  // namespace detail

template <class T>
void Write(Writer& w, const T& value) {
  if constexpr (SelfWriting<T>) {
    value.WriteJSON(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      Write(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& element : value) {
      Write(w, element);
    }
    w.EndArray();
  } else if constexpr (std::is_same_v<T, Object>) {
    w.BeginObject();
    for (const auto& [key, v] : value) {
      w.Key(key);
      std::visit([&](const auto& alt) { Write(w, alt); }, v);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    static_assert(detail::KeysArePlain<T>(), "a record key that JSON would have to escape");
    w.BeginObject();
    ForEachField<T>([&](const auto& field) {
      const auto& member = value.*(field.member);
      if (field.omitEmpty && detail::IsEmpty(member)) {
        return;
      }
      w.WrittenKey(field.jsonKey);
      Write(w, member);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The JSON text of value; fails when the value cannot be represented.
template <class T>
Result<std::string> Encode(const T& value) {
  std::string out;
  Writer w(out);
  Write(w, value);
  if (w.Failed()) {
    return Fail("json: unsupported value");
  }
  return out;
}

}  // namespace kestrova::json
