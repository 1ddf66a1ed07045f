// What the store keeps of a refresh token: its digest, never the token, so
// that reading the table yields nothing that can be presented.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::jwt {

// The lower-case hex SHA-256 of the token's text (64 characters).
std::string TokenDigest(std::string_view token);

}  // namespace kestrova::jwt
