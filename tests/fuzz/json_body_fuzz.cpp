// The JSON body decoder with the records the handlers decode. The first byte
// picks the record, the rest is the body. Properties: a decoded record
// writes as valid UTF-8, and writing, decoding and writing again gives the
// same text (nothing a body can set is lost or changed by a round trip).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/platform/json/decode.hpp"
#include "internal/platform/json/utf8.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/request_service.hpp"
#include "internal/service/user_service.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace json = kestrova::json;
using kestrova::fuzz::Check;

// The bodies the handlers declare for themselves (internal/api/handlers),
// field for field.
struct RefreshBody {
  std::string RefreshToken;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(RefreshBody, RefreshToken, "refresh_token")};
  }
};
struct LocationBody {
  double Latitude = 0;
  double Longitude = 0;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(LocationBody, Latitude, "latitude"),
                      KESTROVA_FIELD(LocationBody, Longitude, "longitude")};
  }
};
struct ResponseBody {
  std::string Message;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(ResponseBody, Message, "message")};
  }
};
struct ApproveBody {
  std::optional<std::string> Comment;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(ApproveBody, Comment, "comment")};
  }
};
struct RejectBody {
  std::string Comment;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(RejectBody, Comment, "comment")};
  }
};
struct CompleteBody {
  std::int32_t Rating = 0;
  std::optional<std::string> Comment;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(CompleteBody, Rating, "rating"),
                      KESTROVA_FIELD(CompleteBody, Comment, "comment")};
  }
};

template <class R>
std::string Written(const R& record) {
  std::string out;
  json::Writer writer(out);
  json::Write(writer, record);
  Check(!writer.Failed(), "a decoded record can be written", out);
  return out;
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
  const std::string rewritten = Written(again);
  Check(rewritten == written, "a written record decodes to itself", written + "\n  " + rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      RoundTrip<kestrova::service::RegisterRequest>(body);
      break;
    case 1:
      RoundTrip<kestrova::service::LoginRequest>(body);
      break;
    case 2:
      RoundTrip<kestrova::service::CreateRequestInput>(body);
      break;
    case 3:
      RoundTrip<kestrova::service::UpdateProfileInput>(body);
      break;
    case 4:
      RoundTrip<RefreshBody>(body);
      break;
    case 5:
      RoundTrip<LocationBody>(body);
      break;
    case 6:
      RoundTrip<ResponseBody>(body);
      break;
    case 7:
      RoundTrip<ApproveBody>(body);
      break;
    case 8:
      RoundTrip<RejectBody>(body);
      break;
    default:
      RoundTrip<CompleteBody>(body);
      break;
  }
  return 0;
}
