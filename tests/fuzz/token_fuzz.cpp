// The bearer-token parser and validator. The first byte picks the mode:
//   0  the rest is a token as a client sends it;
//   1  the rest is "HEADER\nPAYLOAD" (JSON texts), which the target encodes
//      and signs with the manager's secret, so the checks past the signature
//      (method, dates) are reached as well;
//   2  the rest is a user ID (8 bytes) and an e-mail, issued as an access
//      token, which must validate to the same claims.
// Properties: the base64url decoder inverts the encoder; a token that
// validates has claims that write valid UTF-8 JSON and read back the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/pkg/jwt/base64url.hpp"
#include "internal/pkg/jwt/hmac.hpp"
#include "internal/pkg/jwt/manager.hpp"
#include "internal/platform/json/utf8.hpp"
#include "internal/platform/json/writer.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kestrova::fuzz::Check;
namespace jwt = kestrova::jwt;

constexpr std::string_view kSecret = "fuzz-secret";

// 2025-01-01T00:00:00Z: the seeds' tokens are valid at this instant.
std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
}

const jwt::Manager& Manager() {
  static const jwt::Manager manager(std::string(kSecret), std::chrono::minutes(15),
                                    std::chrono::hours(168), Now);
  return manager;
}

void CheckClaims(const jwt::Claims& claims) {
  std::string written;
  kestrova::json::Writer writer(written);
  claims.WriteJSON(writer);
  Check(!writer.Failed(), "the claims of a valid token can be written");
  Check(kestrova::json::detail::IsValidUTF8(written), "written claims are valid UTF-8", written);
  auto reread = jwt::detail::DecodeClaims(written);
  Check(reread.has_value(), "written claims read back", written);
  std::string rewritten;
  kestrova::json::Writer again(rewritten);
  reread->WriteJSON(again);
  Check(rewritten == written, "written claims read back the same", written + "\n  " + rewritten);
}

void Validate(std::string_view token) {
  auto claims = Manager().ValidateToken(token);
  if (claims) {
    CheckClaims(*claims);
  } else {
    Check(claims.error().message().starts_with("failed to parse token: "),
          "a refusal names the token", claims.error().message());
  }
}

void SignAndValidate(std::string_view input) {
  const std::size_t newline = input.find('\n');
  const std::string_view header = input.substr(0, newline);
  const std::string_view payload =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  std::string token =
      jwt::detail::EncodeBase64URL(header) + "." + jwt::detail::EncodeBase64URL(payload);
  for (std::string_view part : {header, payload}) {
    auto decoded = jwt::detail::DecodeBase64URL(jwt::detail::EncodeBase64URL(part));
    Check(decoded && *decoded == part, "base64url decoding inverts encoding");
  }
  static const jwt::detail::HmacKey key(jwt::detail::HmacHash::SHA256, kSecret);
  token += "." + jwt::detail::EncodeBase64URL(key.Sign(token).View());
  Validate(token);
}

void IssueAndValidate(std::string_view input) {
  std::int64_t userID = 0;
  if (input.size() >= sizeof userID) {
    std::memcpy(&userID, input.data(), sizeof userID);
    input.remove_prefix(sizeof userID);
  }
  auto token = Manager().GenerateAccessToken(userID, input);
  Check(token.has_value(), "an access token can be issued");
  auto claims = Manager().ValidateToken(*token);
  Check(claims.has_value(), "an issued token validates", *token);
  Check(claims->UserID == userID, "an issued token keeps the user ID");
  if (kestrova::json::detail::IsValidUTF8(input)) {
    Check(claims->Email == input, "an issued token keeps the e-mail", claims->Email);
  }
  CheckClaims(*claims);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Validate(rest);
      break;
    case 1:
      SignAndValidate(rest);
      break;
    default:
      IssueAndValidate(rest);
      break;
  }
  return 0;
}
