// The .env loader: NAME=value lines become environment variables, but a
// variable already present in the environment (even empty) is never replaced.
#pragma once

#include <string_view>

#include "internal/platform/error.hpp"

namespace kestrova::env {

// Reads the file at path. Fails (and sets nothing) when the file is missing,
// unreadable or malformed.
Status LoadDotEnv(std::string_view path);

}  // namespace kestrova::env
