// A record describes its fields once: the member's name, its JSON key (which is
// also its column name in result rows) and the member itself. That one
// description drives row reading, JSON encoding and JSON decoding.
//
//   struct Role {
//     std::int64_t ID = 0;
//     std::string Name;
//     static constexpr auto Fields() {
//       return std::tuple{KESTROVA_FIELD(Role, ID, "id"), KESTROVA_FIELD(Role, Name, "name")};
//     }
//   };
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace kestrova {

template <class R, class M>
struct Field {
  std::string_view name;  // the member's name
  std::string_view key;   // the JSON key and column name
  M R::*member;
  bool omitEmpty = false;  // leave the key out when the value is empty
  // The key as JSON writes it, quoted and followed by the colon: "key":
  // (keys are plain identifiers, which need no escape).
  std::string_view jsonKey;
};

template <class T>
concept Record = requires {
  T::Fields();
};

// R's description, made once when the program is compiled rather than at
// every use.
template <Record R>
inline constexpr auto kFieldsOf = R::Fields();

// Calls fn(field) for every field of R, in declaration order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, kFieldsOf<R>);
}

template <Record R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
}

}  // namespace kestrova

#define KESTROVA_FIELD(Type, Member, Key)              \
  ::kestrova::Field<Type, decltype(Type::Member)> {    \
#Member, Key, &Type::Member, false, "\"" Key "\":" \
  }

#define KESTROVA_FIELD_OMITEMPTY(Type, Member, Key)   \
  ::kestrova::Field<Type, decltype(Type::Member)> {   \
#Member, Key, &Type::Member, true, "\"" Key "\":" \
  }
