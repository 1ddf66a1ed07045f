#include "tests/support/api_client.hpp"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/db_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {

namespace {

// The status is read at a fixed place: "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 Not Found"
// gives 404. The text must therefore have at least 12 characters, up to the last status digit.
ApiResponse parseResponse(const std::string& raw) {
  ApiResponse response;
  const auto headerEnd = raw.find("\r\n\r\n");
  if (raw.size() < 12 || headerEnd == std::string::npos) {
    throw std::runtime_error("incomplete response: " + raw);
  }
  response.status = std::stoi(raw.substr(9, 3));
  std::size_t line = raw.find("\r\n") + 2;
  // headerEnd is where the last field's own line end starts, so that field is still read and the
  // loop stops after it. Without any fields, line already lies past headerEnd and the loop never
  // runs.
  while (line < headerEnd) {
    const auto end = raw.find("\r\n", line);
    const std::string field = raw.substr(line, end - line);
    const auto colon = field.find(':');
    std::string value = field.substr(colon + 1);
    // For an empty or all-space value the search gives npos, and erase then clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(field.substr(0, colon), value);
    line = end + 2;
  }
  response.body = raw.substr(headerEnd + 4);
  return response;
}

// The result includes the surrounding quotes and has special characters escaped, so callers paste
// it into a body as it is.
std::string jsonText(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

}  // namespace

// Appends the exchange as one JSON line to the file named by
// KESTROVA_CONTRACT_LOG, when set; the contract check reads it after the
// suite. One write per line keeps lines whole when test processes run at once.
void RecordExchange(std::string_view method, std::string_view target, const ApiResponse& response) {
  const char* path = std::getenv("KESTROVA_CONTRACT_LOG");
  if (path == nullptr || *path == '\0') {
    return;
  }
  boost::json::array allow;
  for (const auto& [name, value] : response.headers) {
    if (::strcasecmp(name.c_str(), "Allow") == 0) {
      allow.emplace_back(value);
    }
  }
  const std::string line =
      boost::json::serialize(boost::json::object{{"method", method},
                                                 {"target", target},
                                                 {"status", response.status},
                                                 {"content_type", response.Header("Content-Type")},
                                                 {"allow", std::move(allow)},
                                                 {"body", response.body}}) +
      "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error(std::string("cannot open the contract log ") + path);
  }
  const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error(std::string("cannot write the contract log ") + path);
  }
}

// The lengths are compared first because strncasecmp looks at only that many characters, and a
// string_view need not end in a null byte.
std::string ApiResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

boost::json::value ApiResponse::Json() const {
  return boost::json::parse(body);
}

std::string ApiResponse::Error() const {
  // Throws unless the body is a JSON object with a string under "error", so calling it on a
  // success answer fails the test.
  const auto value = Json();
  return std::string(value.as_object().at("error").as_string());
}

ApiServer::ApiServer(const std::string& binary, const std::string& databaseURL,
                     const std::vector<std::string>& settings)
    : port_(FreeLoopbackPort()), dir_(MakeTempDir()) {
  std::vector<std::string> env{
      "DATABASE_URL=" + (databaseURL.empty() ? ServiceDatabaseURL() : databaseURL),
      "JWT_SECRET=" + std::string(kTestJWTSecret), "APP_HOST=127.0.0.1",
      "APP_PORT=" + std::to_string(port_), "APP_ENV=test"};
  env.insert(env.end(), settings.begin(), settings.end());
  // The listening connection goes to the database itself, also when the
  // service's pool goes through a pooler (which cannot carry LISTEN).
  if (databaseURL.empty() && ServiceDatabaseURL() != TestDatabaseURL() &&
      std::none_of(settings.begin(), settings.end(), [](const std::string& setting) {
        return setting.starts_with("DATABASE_LISTEN_URL=");
      })) {
    env.push_back("DATABASE_LISTEN_URL=" + TestDatabaseURL());
  }
  process_ = std::make_unique<ChildProcess>(binary, ServiceEnvironment(env), dir_);
  if (!process_->WaitForLine("Server listening on", std::chrono::seconds(30))) {
    throw std::runtime_error("the service did not start");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (Call("GET", "/health").status == 200) {
        return;
      }
    } catch (const std::exception&) {
      // Not accepting yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the service did not answer /health");
}

ApiServer::~ApiServer() {
  // SIGTERM asks the service to shut down by itself, with up to 35 seconds to do so. The process
  // object is released before its directory is removed.
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(35));
  process_.reset();
  std::filesystem::remove_all(dir_);
}

ApiResponse ApiServer::Call(std::string_view method, std::string_view target, std::string_view body,
                            const std::vector<std::string>& headers) const {
  return CallOn(port_, method, target, body, headers);
}

ApiResponse ApiServer::CallOn(std::uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body,
                              const std::vector<std::string>& headers) const {
  return call(port, {}, method, target, body, headers);
}

ApiResponse ApiServer::CallFrom(std::string_view source, std::string_view method,
                                std::string_view target, std::string_view body,
                                const std::vector<std::string>& headers) const {
  return call(port_, source, method, target, body, headers);
}

ApiResponse ApiServer::call(std::uint16_t port, std::string_view source, std::string_view method,
                            std::string_view target, std::string_view body,
                            const std::vector<std::string>& headers) const {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  request.append("Connection: close\r\n");
  for (const auto& header : headers) {
    request.append(header).append("\r\n");
  }
  if (!body.empty() || method == "POST" || method == "PATCH") {
    request.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  request.append("\r\n").append(body);
  RawClient client(port, source);
  if (!client.Send(request)) {
    throw std::runtime_error("send failed");
  }
  ApiResponse response =
      parseResponse(client.ReadResponse(method == "HEAD", std::chrono::seconds(20)));
  // Only the public port's answers belong to the API contract; the
  // operations port and other local servers (Prometheus) have their own.
  if (port == port_) {
    RecordExchange(method, target, response);
  }
  return response;
}

ApiResponse ApiServer::CallAs(std::string_view token, std::string_view method,
                              std::string_view target, std::string_view body) const {
  std::vector<std::string> headers;
  // An empty token sends no Authorization header at all, which is how a test makes an anonymous
  // call.
  if (!token.empty()) {
    headers.push_back("Authorization: Bearer " + std::string(token));
  }
  return Call(method, target, body, headers);
}

std::string Credentials(std::string_view email, std::string_view password) {
  return "{\"email\":" + jsonText(email) + ",\"password\":" + jsonText(password) + "}";
}

TestUser RegisterUser(const ApiServer& server, const std::string& password) {
  TestUser user;
  user.email = "acct-" + UniqueSuffix() + "@example.test";
  // The plain password is kept beside the tokens, so a test can log the same user in again.
  user.password = password;
  const std::string body = "{\"email\":" + jsonText(user.email) +
                           ",\"password\":" + jsonText(password) +
                           ",\"first_name\":\"Ada\",\"last_name\":\"Lovelace\"}";
  const ApiResponse response = server.Call("POST", "/api/v1/auth/register", body);
  if (response.status != 201) {
    throw std::runtime_error("register answered " + std::to_string(response.status) + ": " +
                             response.body);
  }
  // The at and as_ accessors throw when a field is missing or has another type, so a changed
  // answer fails here and not later in a test.
  const auto json = response.Json().as_object();
  user.id = json.at("user").as_object().at("id").as_int64();
  user.accessToken = std::string(json.at("access_token").as_string());
  user.refreshToken = std::string(json.at("refresh_token").as_string());
  return user;
}

}  // namespace kestrova::testing
