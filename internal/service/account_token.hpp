// The tokens the account mails carry: 32 random bytes in URL-safe base64
// without padding (43 characters). The store keeps only their SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace kestrova::service {

// A fresh token from the system's random source.
Result<std::string> NewAccountToken();

// Whether text could be a token at all; anything else is refused without
// asking the store.
bool IsWellFormedAccountToken(std::string_view text);

}  // namespace kestrova::service
