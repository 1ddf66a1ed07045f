/*
 * Reads the test database URLs from the environment, where an empty variable counts as unset.
 */
#include "tests/support/support.hpp"

#include <cstdlib>

namespace kestrova::testing {

std::string TestDatabaseURL() {
  const char* url = std::getenv("KESTROVA_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "KESTROVA_TEST_DATABASE_URL is not set; run the tests through scripts/test");
  }
  return url;
}

// Falls back to TestDatabaseURL, so it throws when neither variable has a value.
std::string ServiceDatabaseURL() {
  const char* url = std::getenv("KESTROVA_TEST_SERVICE_DATABASE_URL");
  return url != nullptr && *url != '\0' ? std::string(url) : TestDatabaseURL();
}

}  // namespace kestrova::testing
