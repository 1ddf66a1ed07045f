#include "cmd/api/admin_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/api/account_command.hpp"
#include "cmd/api/account_mail_options.hpp"
#include "internal/config/account_mail_config.hpp"
#include "internal/config/config.hpp"
#include "internal/config/db_pool.hpp"
#include "internal/platform/check.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/io_threads.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/admin_service.hpp"
#include "internal/service/password_reset_service.hpp"

namespace kestrova::cli {

namespace {

using Kind = AdminCommand::Kind;

void printLine(std::FILE* out, const std::string& line) {
  std::fputs((line + "\n").c_str(), out);
}

// The line that says what a change did.
std::string changeLine(const AdminCommand& command, service::Change change) {
  const std::string& email = *command.email;
  const bool made = change == service::Change::Made;
  switch (command.kind) {
    case Kind::GrantRole:
      return made ? "granted role " + command.role + " to " + email
                  : email + " already holds role " + command.role;
    case Kind::RevokeRole:
      return made ? "revoked role " + command.role + " from " + email
                  : email + " does not hold role " + command.role;
    case Kind::BlockUser:
      return made ? "blocked " + email : email + " is already blocked";
    case Kind::UnblockUser:
      return made ? "unblocked " + email : email + " is not blocked";
    case Kind::ListRoles:
    case Kind::ResetLink:
    case Kind::DeleteUser:
    case Kind::ExportUser:
      break;
  }
  return {};
}

Task<Result<service::Change>> change(service::AdminService& admin, Context& ctx,
                                     const AdminCommand& command) {
  switch (command.kind) {
    case Kind::GrantRole:
      return admin.GrantRole(ctx, *command.email, command.role);
    case Kind::RevokeRole:
      return admin.RevokeRole(ctx, *command.email, command.role);
    case Kind::BlockUser:
      return admin.SetBlocked(ctx, *command.email, true);
    case Kind::UnblockUser:
      return admin.SetBlocked(ctx, *command.email, false);
    case Kind::ListRoles:
    case Kind::ResetLink:
    case Kind::DeleteUser:
    case Kind::ExportUser:
      break;
  }
  KESTROVA_ASSERT(false, "listing the roles and issuing a link change no account");
  std::unreachable();
}

// The command's output lines, or why it failed.
Task<Result<std::vector<std::string>>> execute(pg::Database& db, const AdminCommand& command,
                                               const service::AccountMailOptions& mailOptions) {
  if (IsAccountCommand(command)) {
    co_return co_await RunAccountCommand(db.Store(), command, stdout);
  }
  repository::Repository repos = repository::New(db.Store());
  service::AdminService admin = service::NewAdminService(repos.User, repos.RBAC);
  ContextPtr ctx = Context::Background();
  std::vector<std::string> lines;
  if (command.kind == Kind::ResetLink) {
    // The link goes to the operator, not through the outbox.
    service::PasswordResetService reset(repos.User, repos.AccountTokens, mailOptions, nullptr);
    auto link = co_await reset.IssueLink(*ctx, *command.email);
    if (!link) {
      co_return std::unexpected(std::move(link.error()));
    }
    lines.push_back(std::move(*link));
    co_return lines;
  }
  if (command.kind == Kind::ListRoles) {
    auto roles = co_await admin.ListRoles(*ctx, command.email);
    if (!roles) {
      co_return std::unexpected(std::move(roles.error()));
    }
    for (const auto& held : *roles) {
      lines.push_back(command.email ? held.Role : held.Email + "\t" + held.Role);
    }
    co_return lines;
  }
  auto done = co_await change(admin, *ctx, command);
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  if (*done == service::Change::Made) {
    // The running instances' streams hear of it now rather than at their
    // next periodic read; a lost notification delays only that.
    (void)co_await repos.Event.Notify(*ctx);
  }
  lines.push_back(changeLine(command, *done));
  co_return lines;
}

// Where scripts/run keeps its database, relative to the checkout.
constexpr std::string_view kRunDataDirectory = ".local/pgdata";

// The database that scripts/run started in this checkout, when it runs: its
// server's postmaster.pid holds the port on its fourth line. scripts/run
// gives the service this URL itself; a second terminal has no export of it.
std::optional<std::string> runDatabaseURL() {
  std::ifstream pid(std::string(kRunDataDirectory) + "/postmaster.pid");
  std::string line;
  for (int i = 0; i < 4 && std::getline(pid, line); ++i) {
  }
  const auto port = config::ParseInteger(line);
  if (!pid || !port || *port < 1 || *port > 65535) {
    return std::nullopt;
  }
  return "postgres://kestrova@127.0.0.1:" + std::to_string(*port) + "/kestrova_db?sslmode=disable";
}

// The database settings, with the database of scripts/run when nothing names
// another.
Result<config::DatabaseSettings> databaseSettings() {
  auto settings = config::LoadDatabaseSettings();
  if (!settings) {
    return std::unexpected(Error::Wrap("failed to load config", std::move(settings.error())));
  }
  if (!settings->DatabaseURLIsDefault) {
    return settings;
  }
  if (auto url = runDatabaseURL()) {
    settings->DatabaseURL = std::move(*url);
    settings->DatabaseURLOrigin =
        "the database scripts/run started (" + std::string(kRunDataDirectory) + "/postmaster.pid)";
  } else {
    settings->DatabaseURLOrigin +=
        " (no DATABASE_URL in the environment or .env, and no database of scripts/run running in " +
        std::string(kRunDataDirectory) + ")";
  }
  return settings;
}

// Opens the pool as the service does, runs the command, closes the pool.
Result<std::vector<std::string>> run(const AdminCommand& command) {
  auto settings = databaseSettings();
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  auto mailCfg = config::LoadAccountMailConfig();
  if (!mailCfg) {
    return std::unexpected(Error::Wrap("failed to load config", std::move(mailCfg.error())));
  }
  auto transportCfg = config::LoadMailConfig();
  if (!transportCfg) {
    return std::unexpected(Error::Wrap("failed to load config", std::move(transportCfg.error())));
  }
  const service::AccountMailOptions mailOptions = AccountMailOptions(*mailCfg, *transportCfg);
  IoThreads io(1);
  auto await = [&io]<class T>(Task<T> task) {
    return boost::asio::co_spawn(io.First(), std::move(task), boost::asio::use_future).get();
  };
  ContextPtr background = Context::Background();
  auto db = await(config::NewDBPool(
      *background, settings->DatabaseURL,
      config::PoolTuning{.pipelineDepth = 1, .statementMode = settings->DBStatementMode}));
  if (!db) {
    // Which database was tried, and why that one: the usual cause is the
    // wrong one.
    const Error failed = Error::Wrap("failed to connect to database", std::move(db.error()));
    return Fail(failed.message() + "\nkestrova-api: tried " +
                config::MaskedURL(settings->DatabaseURL) + ", " + settings->DatabaseURLOrigin);
  }
  auto lines = await(execute(**db, command, mailOptions));
  (*db)->Close();
  return lines;
}

}  // namespace

int RunAdminCommand(const AdminCommand& command) {
  if (command.kind == Kind::DeleteUser && !ConfirmDeletion(command, stdin, stderr)) {
    printLine(stderr, "kestrova-api: not deleted");
    return 1;
  }
  auto lines = run(command);
  if (!lines) {
    printLine(stderr, "kestrova-api: " + lines.error().message());
    return 1;
  }
  for (const auto& line : *lines) {
    printLine(stdout, line);
  }
  if (lines->empty() && command.kind == Kind::ListRoles) {
    printLine(stderr, command.email ? *command.email + " holds no role" : "no user holds a role");
  }
  return 0;
}

}  // namespace kestrova::cli
