// kestrova-api config: what the service would start with.
#pragma once

namespace kestrova::cli {

// Prints every setting, where its value came from and the value (secrets
// masked) on standard output. Returns 0, or 1 with the refusal on standard
// error when a value would stop the service's start.
int RunConfigCommand();

}  // namespace kestrova::cli
