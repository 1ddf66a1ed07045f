// The JSON body decoder with the records the handlers decode. The first byte
// picks the record, the rest is the body. Properties: a decoded record
// writes as valid UTF-8 that decodes to the same values, and writing a
// record decoded from the writer's text gives that text again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "internal/api/handlers/bodies.hpp"
#include "internal/platform/json/decode.hpp"
#include "internal/platform/json/utf8.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/request_service.hpp"
#include "internal/service/user_service.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace json = kestrova::json;
namespace handlers = kestrova::handlers;
namespace service = kestrova::service;
using kestrova::fuzz::Check;

template <class R>
std::string Written(const R& record) {
  std::string out;
  json::Writer writer(out);
  json::Write(writer, record);
  Check(!writer.Failed(), "a decoded record can be written", out);
  return out;
}

// Whether b holds what a does: numbers by value (an integer literal -0 reads
// as 0), texts exactly where a's are valid UTF-8 (the writer replaces the
// bytes of others).
template <class R>
bool SameFields(const R& a, const R& b) {
  bool same = true;
  kestrova::ForEachField<R>([&](const auto& field) {
    const auto& x = a.*(field.member);
    const auto& y = b.*(field.member);
    using M = std::remove_cvref_t<decltype(x)>;
    if constexpr (std::is_same_v<M, std::string>) {
      same = same && (!json::detail::IsValidUTF8(x) || x == y);
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      same = same && x.has_value() == y.has_value() &&
             (!x || !json::detail::IsValidUTF8(*x) || *x == *y);
    } else {
      same = same && x == y;
    }
  });
  return same;
}

template <class R>
void RoundTrip(std::string_view body) {
  R record;
  if (!json::Decode(body, record)) {
    return;
  }
  const std::string written = Written(record);
  Check(json::detail::IsValidUTF8(written), "a written record is valid UTF-8", written);
  R again;
  Check(json::Decode(written, again).has_value(), "a written record decodes", written);
  Check(SameFields(record, again), "a written record decodes to the same values", written);
  const std::string rewritten = Written(again);
  R third;
  Check(json::Decode(rewritten, third).has_value() && Written(third) == rewritten,
        "writing a decoded record is stable", written + "\n  " + rewritten);
}

// One decoder per record, picked by the input's first byte.
constexpr void (*kRecords[])(std::string_view) = {
    RoundTrip<service::RegisterRequest>,
    RoundTrip<service::LoginRequest>,
    RoundTrip<service::CreateRequestInput>,
    RoundTrip<service::UpdateProfileInput>,
    RoundTrip<handlers::refreshRequest>,
    RoundTrip<handlers::updateLocationRequest>,
    RoundTrip<handlers::CreateVolunteerResponseBody>,
    RoundTrip<handlers::ApproveRequestBody>,
    RoundTrip<handlers::RejectRequestBody>,
    RoundTrip<handlers::CompleteRequestBody>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  kRecords[data[0] % std::size(kRecords)](body);
  return 0;
}
