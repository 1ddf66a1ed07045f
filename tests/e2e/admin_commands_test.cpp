// The operators' commands of the binary (kestrova-api roles ..., users ...)
// run as processes against the test database, and what the API then does
// for the accounts they changed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/api_client.hpp"
#include "tests/support/command.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace kestrova::testing {
namespace {

class AdminCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<ApiServer>(KESTROVA_API_BINARY); }
  static void TearDownTestSuite() { server.reset(); }
  static inline std::unique_ptr<ApiServer> server;

  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The binary with args, reaching the database through the environment.
  CommandResult kestrova(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) const {
    std::vector<std::string> settings = env;
    if (settings.empty()) {
      settings.push_back("DATABASE_URL=" + ServiceDatabaseURL());
    }
    return RunCommand(KESTROVA_API_BINARY, args, ServiceEnvironment(settings), dir_);
  }
  const std::string& dir() const { return dir_; }

  static ApiResponse pendingQueue(const TestUser& user) {
    return server->CallAs(user.accessToken, "GET", "/api/v1/moderation/requests/pending");
  }
  static ApiResponse logIn(const TestUser& user) {
    return server->Call("POST", "/api/v1/auth/login", Credentials(user.email, user.password));
  }

 private:
  std::string dir_;
};

TEST_F(AdminCommands, UsageErrorsExitTwoWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"roles"}, "roles needs grant, revoke or list"},
      {{"users"}, "users needs block, unblock, reset-link, delete or export"},
      {{"roles", "promote", "a@example.test", "moderator"}, "unknown roles command \"promote\""},
      {{"users", "erase", "a@example.test"}, "unknown users command \"erase\""},
      {{"users", "delete"}, "users delete takes EMAIL and at most --yes"},
      {{"users", "delete", "a@example.test", "b@example.test"},
       "users delete takes EMAIL and at most --yes"},
      {{"users", "delete", "a@example.test", "--yes", "--yes"},
       "users delete takes EMAIL and at most --yes"},
      {{"users", "delete", "--force", "a@example.test"},
       "users delete takes EMAIL and at most --yes"},
      {{"users", "export"}, "users export takes EMAIL"},
      {{"roles", "grant", "a@example.test"}, "roles grant takes EMAIL ROLE"},
      {{"roles", "revoke", "a@example.test", "moderator", "admin"},
       "roles revoke takes EMAIL ROLE"},
      {{"roles", "list", "a@example.test", "b@example.test"}, "roles list takes at most one EMAIL"},
      {{"users", "block"}, "users block takes EMAIL"},
      {{"users", "unblock", "a@example.test", "b@example.test"}, "users unblock takes EMAIL"},
  };
  for (const auto& c : cases) {
    const CommandResult run = kestrova(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_TRUE(run.err.starts_with("kestrova-api: " + c.message + "\nusage: kestrova-api "))
        << run.err;
  }
}

// Help, for the binary or one command, and the version: standard output,
// exit status 0, no database needed.
TEST_F(AdminCommands, HelpAndVersionExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "usage: kestrova-api                         run the service"},
      {{"help"}, "usage: kestrova-api                         run the service"},
      {{"roles", "--help"}, "usage: kestrova-api roles grant EMAIL ROLE  give the user the role"},
      {{"roles", "grant", "-h"},
       "usage: kestrova-api roles grant EMAIL ROLE  give the user the role"},
      {{"users", "--help"},
       "usage: kestrova-api users block EMAIL       refuse the user's log-in and token refresh"},
      {{"config", "--help"},
       "usage: kestrova-api config                  every setting's value and where it came from"},
      {{"--version"}, "kestrova-api 1.0.0 (commit "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    const CommandResult run =
        kestrova(c.args, {"DATABASE_URL=postgres://nobody@127.0.0.1:1/none?sslmode=disable"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with(c.firstLine)) << run.out;
  }
  const CommandResult all = kestrova({"--help"});
  for (const char* line : {"kestrova-api config", "kestrova-api roles grant EMAIL ROLE",
                           "kestrova-api users unblock EMAIL", "kestrova-api --version"}) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line;
  }
}

// kestrova-api config: each setting's source and effective value, secrets
// masked; exit 1 with the refusal when the service would not start.
TEST_F(AdminCommands, ConfigShowsEachValueAndWhereItCameFrom) {
  {
    std::ofstream env(dir() + "/.env");
    env << "JWT_SECRET=dotenv-signing-secret\nAPP_PORT=9090\nAPP_ENV=ignored\n";
  }
  const std::vector<std::string> settings = {"APP_ENV=staging", "JWT_REFRESH_TOKEN_EXPIRY=7d",
                                             "DB_PASSWORD=hunter2"};
  CommandResult run = kestrova({"config"}, settings);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* line : {
           "^SETTING +SOURCE +VALUE$",
           "^APP_ENV +environment +staging$",
           "^APP_PORT +\\.env +9090$",
           "^APP_HOST +default +0\\.0\\.0\\.0$",
           "^JWT_SECRET +\\.env +\\*{8}$",
           "^JWT_REFRESH_TOKEN_EXPIRY +fall-back +15m \\(\"7d\" is malformed\\)$",
           "^DB_PASSWORD +environment +\\*{8}$",
           "^DATABASE_URL +default "
           "+postgres://kestrova:\\*{4}@localhost:5432/kestrova_db\\?sslmode=disable$",
           "^IO_THREADS +default +[1-9][0-9]*$",
       }) {
    EXPECT_TRUE(std::regex_search(run.out, std::regex(line, std::regex::multiline))) << line;
  }
  for (const char* secret : {"hunter2", "dotenv-signing-secret"}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
  }

  struct Refusal {
    std::string setting;
    std::string err;
  };
  for (const auto& c : {
           Refusal{"EVENTS_HEARTBEAT=bogus",
                   "kestrova-api: EVENTS_HEARTBEAT must be a duration above zero such as 15s, 2m "
                   "or 1h30m, not \"bogus\"\n"},
           Refusal{"APP_PORT=99999",
                   "kestrova-api: APP_HOST and APP_PORT: listen tcp: address 0.0.0.0:99999: "
                   "invalid port \"99999\" (a number from 0 to 65535)\n"},
       }) {
    run = kestrova({"config"}, {c.setting});
    EXPECT_EQ(run.status, 1) << c.setting;
    EXPECT_EQ(run.err, c.err);
    EXPECT_NE(run.out.find("SETTING"), std::string::npos) << "the table comes first";
  }
  std::filesystem::remove(dir() + "/.env");
  run = kestrova({"config"}, {"APP_ENV=x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kestrova-api: JWT_SECRET environment variable is required\n");
}

TEST_F(AdminCommands, GrantAndRevokeCountFromTheNextRequest) {
  const TestUser user = RegisterUser(*server);
  EXPECT_EQ(pendingQueue(user).status, 403);

  CommandResult run = kestrova({"roles", "grant", user.email, "moderator"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "granted role moderator to " + user.email + "\n");
  // The same access token, no new log-in.
  EXPECT_EQ(pendingQueue(user).status, 200);

  run = kestrova({"roles", "grant", user.email, "moderator"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, user.email + " already holds role moderator\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                "WHERE r.name = 'moderator' AND ur.user_id = " +
                std::to_string(user.id)),
            "1");

  run = kestrova({"roles", "list", user.email});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "moderator\nrequester\n");
  run = kestrova({"roles", "list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(user.email + "\tmoderator\n" + user.email + "\trequester\n"),
            std::string::npos)
      << run.out;

  run = kestrova({"roles", "revoke", user.email, "moderator"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "revoked role moderator from " + user.email + "\n");
  EXPECT_EQ(pendingQueue(user).status, 403);
  run = kestrova({"roles", "revoke", user.email, "moderator"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, user.email + " does not hold role moderator\n");

  run = kestrova({"roles", "revoke", user.email, "requester"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = kestrova({"roles", "list", user.email});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, user.email + " holds no role\n");
}

TEST_F(AdminCommands, UnknownEmailOrRoleExitsOne) {
  const TestUser user = RegisterUser(*server);
  std::string upper = user.email;
  upper[0] = 'A';
  const std::string unknownUser = "kestrova-api: no user with e-mail \"" + upper + "\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // E-mails are matched exactly, as log-in matches them.
      {{"roles", "grant", upper, "moderator"}, unknownUser},
      {{"roles", "revoke", upper, "moderator"}, unknownUser},
      {{"roles", "list", upper}, unknownUser},
      {{"users", "block", upper}, unknownUser},
      {{"users", "unblock", upper}, unknownUser},
      {{"users", "delete", upper, "--yes"}, unknownUser},
      {{"users", "export", upper}, unknownUser},
      // So are role names; the message lists the roles there are.
      {{"roles", "grant", user.email, "superuser"}, "kestrova-api: no role \"superuser\" (roles: "},
      {{"roles", "revoke", user.email, "moderator "},
       "kestrova-api: no role \"moderator \" (roles: "},
  };
  for (const auto& c : cases) {
    const CommandResult run = kestrova(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    if (c.err == unknownUser) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
      for (const std::string role : {"admin", "moderator", "requester", "volunteer"}) {
        const bool listed = run.err.find(" " + role + ",") != std::string::npos ||
                            run.err.find(" " + role + ")") != std::string::npos;
        EXPECT_TRUE(listed) << role << " missing from " << run.err;
      }
      EXPECT_TRUE(run.err.ends_with(")\n")) << run.err;
    }
  }
  EXPECT_EQ(Sql("SELECT string_agg(r.name, ',' ORDER BY r.name) FROM user_roles ur "
                "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = " +
                std::to_string(user.id)),
            "requester");
}

TEST_F(AdminCommands, ExportAndDeleteAnAccount) {
  const TestUser user = RegisterUser(*server);
  CommandResult run = kestrova({"users", "export", user.email});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  const auto document = boost::json::parse(run.out).as_object();
  EXPECT_EQ(document.at("user").as_object().at("email").as_string(), user.email);
  EXPECT_EQ(document.at("sessions").as_array().size(), 1u);

  // Without --yes it asks; no answer (standard input is empty) deletes nothing.
  run = kestrova({"users", "delete", user.email});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Delete the account " + user.email), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("kestrova-api: not deleted\n")) << run.err;
  EXPECT_EQ(logIn(user).status, 200);

  run = kestrova({"--yes", "users", "delete", user.email});
  EXPECT_EQ(run.status, 2) << "the flag belongs after the verb";
  run = kestrova({"users", "delete", "--yes", user.email});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "deleted the account of " + user.email + " (user " + std::to_string(user.id) + ")\n");
  EXPECT_EQ(logIn(user).status, 401);
  EXPECT_EQ(Sql("SELECT email FROM users WHERE id = " + std::to_string(user.id)),
            "deleted-" + std::to_string(user.id) + "@invalid");
  // Gone is gone: the address names no live account any more.
  run = kestrova({"users", "delete", user.email, "--yes"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kestrova-api: no user with e-mail \"" + user.email + "\"\n");
}

TEST_F(AdminCommands, BlockedUserCanNeitherLogInNorRefresh) {
  const TestUser user = RegisterUser(*server);
  CommandResult run = kestrova({"users", "block", user.email});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "blocked " + user.email + "\n");
  run = kestrova({"users", "block", user.email});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, user.email + " is already blocked\n");

  ApiResponse response = logIn(user);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.Error(), "user account is blocked");
  response = server->Call("POST", "/api/v1/auth/refresh",
                          "{\"refresh_token\":\"" + user.refreshToken + "\"}");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.Error(), "user account is blocked");
  // An access token already issued stays valid until it expires.
  EXPECT_EQ(server->CallAs(user.accessToken, "GET", "/api/v1/users/me").status, 200);

  run = kestrova({"users", "unblock", user.email});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "unblocked " + user.email + "\n");
  EXPECT_EQ(logIn(user).status, 200);
  run = kestrova({"users", "unblock", user.email});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, user.email + " is not blocked\n");
}

TEST_F(AdminCommands, ReadsTheDatabaseSettingsAsTheServiceDoes) {
  const TestUser user = RegisterUser(*server);
  // From .env in the working directory, when the environment does not set them.
  {
    std::ofstream env(dir() + "/.env");
    env << "DATABASE_URL=" << ServiceDatabaseURL() << "\n";
  }
  CommandResult run = kestrova({"roles", "grant", user.email, "volunteer"}, {"HOME=" + dir()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "granted role volunteer to " + user.email + "\n");
  // The environment wins over .env, as for the service.
  run = kestrova({"roles", "list", user.email},
                 {"DATABASE_URL=postgres://nobody@127.0.0.1:1/none?sslmode=disable"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("kestrova-api: failed to connect to database: ")) << run.err;
  EXPECT_TRUE(
      run.err.ends_with("\nkestrova-api: tried postgres://nobody@127.0.0.1:1/"
                        "none?sslmode=disable, DATABASE_URL from the environment\n"))
      << run.err;
  EXPECT_EQ(run.out, "");
}

// In a checkout, with no DATABASE_URL nor DB_ variable anywhere, the commands
// reach the database that scripts/run started there, on its port; when that
// fails, they say which URL they tried and why that one.
TEST_F(AdminCommands, FindTheDatabaseOfScriptsRunInACheckout) {
  const std::uint16_t port = FreeLoopbackPort();  // nothing listens there
  std::filesystem::create_directories(dir() + "/.local/pgdata");
  {
    std::ofstream pid(dir() + "/.local/pgdata/postmaster.pid");
    pid << "4242\n/x/.local/pgdata\n1767225600\n" << port << "\n/x/.local/pgdata\n127.0.0.1\n";
  }
  const std::string found =
      "\nkestrova-api: tried postgres://kestrova@127.0.0.1:" + std::to_string(port) +
      "/kestrova_db?sslmode=disable, the database scripts/run started "
      "(.local/pgdata/postmaster.pid)\n";
  CommandResult run = kestrova({"roles", "list"}, {"HOME=" + dir()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with(found)) << run.err;
  // A setting of the database that is no part of its URL changes nothing.
  run = kestrova({"roles", "list"}, {"DB_STATEMENT_MODE=unnamed"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with(found)) << run.err;
  // A DB_ variable names another database: the checkout's is not looked for.
  run = kestrova({"roles", "list"}, {"DB_PORT=1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with(
      "\nkestrova-api: tried postgres://kestrova:@localhost:1/kestrova_db?sslmode=disable, built "
      "from the DB_ variables\n"))
      << run.err;
  // Without it, the default, and why.
  std::filesystem::remove_all(dir() + "/.local");
  run = kestrova({"roles", "list"}, {"HOME=" + dir()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kestrova-api: tried postgres://kestrova:@localhost:5432/kestrova_db?"
                         "sslmode=disable, built from the DB_ variables (no DATABASE_URL in the "
                         "environment or .env, and no database of scripts/run running in "
                         ".local/pgdata)\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kestrova::testing
