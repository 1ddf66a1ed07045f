// A small typed helper over the raw client for end-to-end tests of the API:
// the service binary started once per suite on a free loopback port, calls
// with an optional bearer token, JSON answers parsed with Boost.JSON, and
// unique users registered and logged in through the API itself.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace kestrova::testing {

// The secret the test server signs with; tests mint their own tokens with it.
inline constexpr std::string_view kTestJWTSecret = "e2e-accounts-secret";

struct ApiResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first value of the header name (letter case ignored), "" when absent.
  std::string Header(std::string_view name) const;
  // The body parsed as JSON; throws when it is not JSON.
  boost::json::value Json() const;
  // The "error" text of a JSON error envelope.
  std::string Error() const;
};

// The service binary running against the test database.
class ApiServer {
 public:
  // Starts binary (tests pass KESTROVA_API_BINARY) against databaseURL (the
  // test database when empty), with further NAME=value settings, and waits,
  // bounded, until /health answers; throws otherwise.
  explicit ApiServer(const std::string& binary, const std::string& databaseURL = "",
                     const std::vector<std::string>& settings = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // The running binary: its signals, exit status and log lines.
  ChildProcess& Process() const { return *process_; }

  // One request on a fresh connection. headers are complete lines without
  // the line end, e.g. "Authorization: Bearer x". When KESTROVA_CONTRACT_LOG
  // names a file, the exchange is appended to it for the check against
  // docs/openapi.yaml: only calls of the public API belong here.
  ApiResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                   const std::vector<std::string>& headers = {}) const;
  // Call on another port of the process (such as its operations port).
  ApiResponse CallOn(std::uint16_t port, std::string_view method, std::string_view target,
                     std::string_view body = {},
                     const std::vector<std::string>& headers = {}) const;
  // Call from another loopback address ("127.0.0.2"), as another client.
  ApiResponse CallFrom(std::string_view source, std::string_view method, std::string_view target,
                       std::string_view body = {},
                       const std::vector<std::string>& headers = {}) const;
  // Call with "Authorization: Bearer <token>" (none when token is empty).
  ApiResponse CallAs(std::string_view token, std::string_view method, std::string_view target,
                     std::string_view body = {}) const;

 private:
  ApiResponse call(std::uint16_t port, std::string_view source, std::string_view method,
                   std::string_view target, std::string_view body,
                   const std::vector<std::string>& headers) const;

  std::uint16_t port_ = 0;
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

struct TestUser {
  std::int64_t id = 0;
  std::string email;
  std::string password;
  std::string accessToken;
  std::string refreshToken;
};

// Appends the exchange as one JSON line to the file named by
// KESTROVA_CONTRACT_LOG, when set, for the check against docs/openapi.yaml.
void RecordExchange(std::string_view method, std::string_view target, const ApiResponse& response);

// Registers a user with a unique e-mail and the given password; throws
// unless the API answers 201.
TestUser RegisterUser(const ApiServer& server, const std::string& password = "correct-horse");

// The JSON text of a registration or log-in body.
std::string Credentials(std::string_view email, std::string_view password);

}  // namespace kestrova::testing
