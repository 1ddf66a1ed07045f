/*
 * Gives the database tests a shared connection pool, a direct way to run SQL and factories for
 * rows. The pool is created on first use, lives on four I/O threads and is closed by a GoogleTest
 * environment after the last test. The factories take unique names from UniqueSuffix and go
 * through the typed queries or through Sql, which bypasses the pool. They throw on failure, so a
 * test never continues with a row that was not created.
 */
#include "tests/support/db_fixture.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "tests/support/support.hpp"

namespace kestrova::testing {

namespace {

// Seventeen significant digits are enough to read back the same double: 0.1 becomes
// 0.10000000000000001.
std::string Text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// The engine is seeded once per process and does no locking of its own, so callers must hold
// randomMutex while they use it.
std::mt19937_64& Random() {
  static std::mt19937_64 engine{std::random_device{}()};
  return engine;
}
std::mutex randomMutex;

// Closes the pool after the last test, while its I/O threads still run.
class PoolEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { TestPool::Get().Shutdown(); }
};

}  // namespace

// The guard counts as outstanding work, so run() does not return while the io_context is idle.
struct TestPool::Threads {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

TestPool::TestPool() {
  // The guard is made before the threads, since run() would otherwise return at once for lack of
  // work. The threads start before the pool is opened, so io_ is already being run when its I/O
  // begins.
  threads_ = std::make_unique<Threads>(Threads{boost::asio::make_work_guard(io_), {}});
  for (int i = 0; i < 4; ++i) {
    threads_->threads.emplace_back([this] { io_.run(); });
  }
  auto config = pg::ParseConfig(TestDatabaseURL());
  if (!config) {
    throw std::runtime_error("bad test database URL: " + config.error().message());
  }
  auto pool = Run(pg::Pool::Create(*config));
  if (!pool) {
    throw std::runtime_error("cannot open the test pool: " + pool.error().message());
  }
  pool_ = std::move(*pool);
}

TestPool& TestPool::Get() {
  // The static initialiser runs once even with several threads. The instance is never deleted, so
  // its end is the environment's TearDown and not static destruction.
  static TestPool* instance = [] {
    ::testing::AddGlobalTestEnvironment(new PoolEnvironment);
    return new TestPool();
  }();
  return *instance;
}

// The order matters: the pool closes while the threads can still run its work, then the guard is
// released and the context stopped so that run() returns. The threads are joined before they are
// destroyed, because destroying a joinable std::thread ends the program. Once threads_ is empty, a
// second call does nothing.
void TestPool::Shutdown() {
  if (!threads_) {
    return;
  }
  if (pool_) {
    pool_->Close();
  }
  threads_->guard.reset();
  io_.stop();
  for (auto& thread : threads_->threads) {
    thread.join();
  }
  threads_.reset();
}

// Each call uses a new connection, so a plain statement is committed on return and visible to the
// pool, while session settings do not carry over to the next call. The result is the first column
// of the first row as text, and "" for no rows, for a plain command and for SQL NULL alike.
std::string Sql(std::string_view sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(TestDatabaseURL().c_str()),
                                                    &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("test SQL: ") + PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), std::string(sql).c_str()),
                                                       &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    throw std::runtime_error(std::string("test SQL failed: ") + PQerrorMessage(conn.get()) +
                             " in: " + std::string(sql));
  }
  if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0) {
    return PQgetvalue(result.get(), 0, 0);
  }
  return "";
}

// The process id separates test processes, the counter separates calls within one, and the random
// part helps when a process id comes round again in a database that was kept.
std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  std::lock_guard lock(randomMutex);
  return std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(Random()() % 1000000000);
}

// Counts the pending requests that are strictly older, which is the request's zero-based offset in
// a queue sorted by age: three older ones give 3. Requests with the same created_at are not
// counted.
std::int32_t DbTest::QueuePosition(std::int64_t requestID) {
  return std::stoi(Sql(
      "SELECT count(*) FROM requests WHERE status = 'pending_moderation' AND deleted_at IS NULL "
      "AND created_at < (SELECT created_at FROM requests WHERE id = " +
      std::to_string(requestID) + ")"));
}

DbTest::Point DbTest::RandomPoint() {
  std::lock_guard lock(randomMutex);
  // Away from the poles and the antimeridian, so boxes and radii stay simple.
  std::uniform_real_distribution<double> longitude(-170.0, 170.0);
  std::uniform_real_distribution<double> latitude(-60.0, 60.0);
  return {longitude(Random()), latitude(Random())};
}

database::CreateUserRow DbTest::CreateUser(double longitude, double latitude) {
  database::CreateUserParams params;
  params.Email = "user-" + UniqueSuffix() + "@example.test";
  params.PasswordHash = "$2a$10$abcdefghijklmnopqrstuv";
  params.FirstName = "Test";
  params.LastName = "User";
  // ST_MakePoint takes x before y, so longitude goes into the first parameter and latitude into
  // the second.
  params.StMakepoint = longitude;
  params.StMakepoint_2 = latitude;
  auto row = Run(queries().CreateUser(ctx(), params));
  if (!row) {
    throw std::runtime_error("CreateUser: " + row.error().message());
  }
  return *row;
}

// The name is unique for each call, so tests can create types freely, and an inactive one can be
// made on purpose.
std::int64_t DbTest::CreateRequestType(bool active) {
  return std::stoll(Sql("INSERT INTO request_types (name, icon, is_active) VALUES ('type-" +
                        UniqueSuffix() + "', 'icon', " + (active ? "TRUE" : "FALSE") +
                        ") RETURNING id"));
}

database::CreateRequestRow DbTest::CreateRequest(std::int64_t requesterID, std::int64_t typeID,
                                                 double longitude, double latitude) {
  database::CreateRequestParams params;
  params.RequesterID = requesterID;
  params.RequestTypeID = typeID;
  // The title puts latitude first, the reverse of the parameter order: longitude 7.5 and latitude
  // 10 give "Help at 10,7.5".
  params.Title = "Help at " + Text(latitude) + "," + Text(longitude);
  params.Description = "Please help";
  params.StMakepoint = longitude;
  params.StMakepoint_2 = latitude;
  params.Address = "1 Test Street";
  auto row = Run(queries().CreateRequest(ctx(), params));
  if (!row) {
    throw std::runtime_error("CreateRequest: " + row.error().message());
  }
  return *row;
}

}  // namespace kestrova::testing
