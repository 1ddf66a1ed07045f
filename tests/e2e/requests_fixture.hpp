// Shared ground of the help-request end-to-end suites: the service binary
// over the test database, users registered through the API, and help
// requests placed at random spots of an empty stretch of the South Pacific,
// so suites running side by side never see each other's requests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "tests/support/api_client.hpp"
#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {

struct GeoPoint {
  double lat;
  double lon;
};

inline std::string NumberText(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

inline std::string JsonString(std::string_view text) {
  return boost::json::serialize(
      boost::json::value(boost::json::string_view(text.data(), text.size())));
}

class RequestsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<ApiServer>(KESTROVA_API_BINARY); }
  static void TearDownTestSuite() { server_.reset(); }

  static const ApiServer& Api() { return *server_; }

  // A point no other test uses: open ocean, far from any dataset.
  static GeoPoint OceanPoint() {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uniform_real_distribution<double> lat(-55.0, -25.0);
    std::uniform_real_distribution<double> lon(-140.0, -100.0);
    // The tests share one database, and every request they made stays in
    // it: a point is taken far from all of them, so that what a search
    // finds around it is the test's own.
    GeoPoint p{lat(random), lon(random)};
    for (int i = 0; i < 20; ++i) {
      const std::string taken =
          Sql("SELECT EXISTS (SELECT 1 FROM requests WHERE ST_DWithin(location, "
              "ST_SetSRID(ST_MakePoint(" +
              NumberText(p.lon) + ", " + NumberText(p.lat) + "), 4326)::geography, 50000))");
      if (taken == "f") {
        break;
      }
      p = {lat(random), lon(random)};
    }
    return p;
  }

  // The point metres away from p, due east, along the spheroid as PostGIS measures it.
  static GeoPoint EastOf(GeoPoint p, double metres) {
    const std::string projected = "ST_Project(ST_SetSRID(ST_MakePoint(" + NumberText(p.lon) + ", " +
                                  NumberText(p.lat) + "), 4326)::geography, " + NumberText(metres) +
                                  ", radians(90))::geometry";
    return {std::stod(Sql("SELECT ST_Y(" + projected + ")")),
            std::stod(Sql("SELECT ST_X(" + projected + ")"))};
  }

  static std::int64_t SeededTypeID(std::string_view name = "shopping") {
    return std::stoll(Sql("SELECT id FROM request_types WHERE name = '" + std::string(name) + "'"));
  }

  static TestUser NewUser() { return RegisterUser(Api()); }

  static TestUser NewModerator() {
    TestUser user = NewUser();
    Sql("INSERT INTO user_roles (user_id, role_id) SELECT " + std::to_string(user.id) +
        ", id FROM roles WHERE name = 'moderator'");
    return user;
  }

  static ApiResponse Post(const TestUser& user, std::string_view target, std::string_view body) {
    return Api().CallAs(user.accessToken, "POST", target, body);
  }
  static ApiResponse Get(const TestUser& user, std::string_view target) {
    return Api().CallAs(user.accessToken, "GET", target);
  }

  // The creation body of a request at p; extra is appended inside the object.
  static std::string RequestBody(GeoPoint p, std::string_view title = "Groceries",
                                 std::string_view extra = "") {
    std::string body =
        "{\"request_type_id\":" + std::to_string(SeededTypeID()) +
        ",\"title\":" + JsonString(title) +
        ",\"description\":\"Two bags from the shop\",\"latitude\":" + NumberText(p.lat) +
        ",\"longitude\":" + NumberText(p.lon) + ",\"address\":\"1 Harbour Road\"";
    if (!extra.empty()) {
      body.append(",").append(extra);
    }
    return body + "}";
  }

  // Creates a request at p through the API and gives its id.
  static std::int64_t CreateRequestAt(const TestUser& user, GeoPoint p,
                                      std::string_view title = "Groceries") {
    ApiResponse response = Post(user, "/api/v1/requests", RequestBody(p, title));
    if (response.status != 201) {
      throw std::runtime_error("create answered " + std::to_string(response.status) + ": " +
                               response.body);
    }
    return response.Json().as_object().at("id").as_int64();
  }

  static void SetStatus(std::int64_t requestID, std::string_view status) {
    Sql("UPDATE requests SET status = '" + std::string(status) +
        "' WHERE id = " + std::to_string(requestID));
  }

  static std::string Column(std::int64_t requestID, std::string_view column) {
    return Sql("SELECT coalesce((" + std::string(column) +
               ")::text, '<null>') FROM requests WHERE id = " + std::to_string(requestID));
  }

  // The envelope exactly, so no other key slips in.
  static std::string ErrorBody(std::string_view message) {
    return "{\"error\":" + JsonString(message) + "}\n";
  }

  // The ids of a JSON list answer, in order.
  static std::vector<std::int64_t> Ids(const ApiResponse& response) {
    std::vector<std::int64_t> ids;
    const boost::json::value list = response.Json();
    for (const auto& item : list.as_array()) {
      ids.push_back(item.as_object().at("id").as_int64());
    }
    return ids;
  }

 private:
  static inline std::unique_ptr<ApiServer> server_;
};

}  // namespace kestrova::testing
