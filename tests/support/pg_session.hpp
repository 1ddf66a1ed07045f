// A database session of a test's own over libpq, apart from any pool: for
// transactions held open across other work, and for LISTEN.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrova::testing {

class PgSession {
 public:
  // Throws when the database cannot be reached.
  explicit PgSession(const std::string& url);

  // Runs one statement; throws on failure. The first value of the first
  // row, empty when there is none.
  std::string Run(const std::string& sql);
  // The notifications sent by the server process fromPid that arrive within timeout.
  int Notifications(std::chrono::milliseconds timeout, int fromPid);

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_{nullptr, &PQfinish};
};

// The URL of the cluster's "postgres" database, beside the one given.
std::string OtherDatabaseURL(const std::string& url);

}  // namespace kestrova::testing
