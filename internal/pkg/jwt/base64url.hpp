// base64url without padding (RFC 4648 section 5), as tokens carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::jwt::detail {

std::string EncodeBase64URL(std::string_view bytes);

// Strict: refuses padding, bytes outside the alphabet, a length that no
// encoding has, and unused trailing bits that are not zero, so that every
// byte sequence has exactly one accepted text.
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace kestrova::jwt::detail
