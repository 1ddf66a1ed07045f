#include "tests/support/pg_session.hpp"

#include <poll.h>

#include <stdexcept>

namespace kestrova::testing {

PgSession::PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str()), &PQfinish) {
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    throw std::runtime_error(PQerrorMessage(conn_.get()));
  }
}

std::string PgSession::Run(const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  return status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0)
                                                                  : std::string();
}

int PgSession::Notifications(std::chrono::milliseconds timeout, int fromPid) {
  int count = 0;
  pollfd fd{.fd = PQsocket(conn_.get()), .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int round = 0; round < 100; ++round) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    PQconsumeInput(conn_.get());
    while (PGnotify* n = PQnotifies(conn_.get())) {
      count += n->be_pid == fromPid ? 1 : 0;
      PQfreemem(n);
    }
  }
  return count;
}

std::string OtherDatabaseURL(const std::string& url) {
  const std::size_t query = url.find('?');
  const std::size_t slash = url.rfind('/', query);
  return url.substr(0, slash + 1) + "postgres" +
         (query == std::string::npos ? std::string() : url.substr(query));
}

}  // namespace kestrova::testing
