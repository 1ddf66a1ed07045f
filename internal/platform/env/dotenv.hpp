// The .env loader: NAME=value lines become environment variables, but a
// variable already present in the environment (even empty) is never replaced.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"

namespace kestrova::env {

// The NAME=value assignments of a .env text, in file order, or the reason it
// is malformed ("malformed .env line N: ...").
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Reads the file at path and returns the names of the variables it set.
// Fails (and sets nothing) when the file is missing, unreadable or malformed.
Result<std::vector<std::string>> LoadDotEnv(std::string_view path);

}  // namespace kestrova::env
