// Decoding request bodies into input records, with the rules clients rely on:
//   - only the first JSON value of the body is read; what follows is ignored;
//   - an empty body fails; a top-level array, string, number or boolean fails;
//     a top-level null leaves every field at its zero value;
//   - a key selects the field whose key equals it, else one that differs only
//     in letter case; other keys are ignored; members are applied in order;
//   - a missing key keeps the zero value; null leaves a field as it is, and
//     resets an optional one;
//   - a value of the wrong JSON type, a fraction or exponent for an integer
//     field, or a number beyond the field's range fails the whole body.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/record.hpp"

namespace boost::json {
class value;
}

namespace kestrova::json {

namespace detail {
template <class T>
struct IsOptionalField : std::false_type {};
template <class T>
struct IsOptionalField<std::optional<T>> : std::true_type {};
}  // namespace detail

// Field decoders, one per member type that input records use. A null value
// never reaches them (the driver keeps the zero value).
Status DecodeValue(const boost::json::value& v, std::string& out);
Status DecodeValue(const boost::json::value& v, std::int64_t& out);
Status DecodeValue(const boost::json::value& v, std::int32_t& out);
Status DecodeValue(const boost::json::value& v, double& out);
Status DecodeValue(const boost::json::value& v, bool& out);
Status DecodeValue(const boost::json::value& v, std::optional<std::string>& out);
Status DecodeValue(const boost::json::value& v, std::optional<std::int32_t>& out);

// The driver: parses the first value of body and, for each member of the
// object in order, finds the field among keys and calls assign(index, value),
// or assignNull(index) when the value is null.
Status DecodeObject(std::string_view body, std::span<const std::string_view> keys,
                    const std::function<Status(std::size_t, const boost::json::value&)>& assign,
                    const std::function<void(std::size_t)>& assignNull);

template <Record R>
Status Decode(std::string_view body, R& out) {
  constexpr std::size_t n = FieldCount<R>();
  std::array<std::string_view, n> keys{};
  std::size_t i = 0;
  ForEachField<R>([&](const auto& field) { keys[i++] = field.key; });
  auto assign = [&](std::size_t index, const boost::json::value& v) -> Status {
    Status result;
    std::size_t j = 0;
    ForEachField<R>([&](const auto& field) {
      if (j++ == index) {
        result = DecodeValue(v, out.*(field.member));
      }
    });
    return result;
  };
  auto assignNull = [&](std::size_t index) {
    std::size_t j = 0;
    ForEachField<R>([&](const auto& field) {
      if (j++ == index) {
        // Like a pointer field, an optional one is reset by null; others keep their value.
        using M = std::remove_reference_t<decltype(out.*(field.member))>;
        if constexpr (detail::IsOptionalField<M>::value) {
          out.*(field.member) = M{};
        }
      }
    });
  };
  return DecodeObject(body, keys, assign, assignNull);
}

}  // namespace kestrova::json
