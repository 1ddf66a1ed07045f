// Password hashes: bcrypt in its 60-character modular-crypt text, and the
// service's one password rule. Hash and Verify cost tens of milliseconds each
// and are synchronous: callers run them on the CPU pool, never on an I/O thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace kestrova::password {

// 2^10 rounds of the expensive key setup.
inline constexpr int DefaultCost = 10;

// "$2a$10$" + 22 salt characters + 31 hash characters, with a fresh salt.
// Fails for an empty password and for one longer than 72 bytes.
Result<std::string> Hash(std::string_view password);

// True when password matches the stored bcrypt text of version 2 (with or
// without a letter) and cost 4..31. Only the first 72 bytes of the password
// count. Never fails: a malformed stored text is a mismatch.
bool Verify(std::string_view hashedPassword, std::string_view password);

// A hash of no one's password at DefaultCost: a log-in for an e-mail without
// an account is verified against it, so that it takes as long as a wrong
// password for one with an account.
inline constexpr std::string_view DummyHash =
    "$2a$10$bQTJXWaa.Sz3DQYQGLBpeei.cBLYfrneSZWTu4NopqGUT9EWt8wAO";

// At least 8 bytes of UTF-8 text.
bool IsValid(std::string_view password);

}  // namespace kestrova::password
