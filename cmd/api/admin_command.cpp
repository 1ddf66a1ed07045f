#include "cmd/api/admin_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/db_pool.hpp"
#include "internal/platform/check.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/io_threads.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/admin_service.hpp"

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
      break;
  }
  KESTROVA_ASSERT(false, "listing the roles changes nothing");
  std::unreachable();
}

// The command's output lines, or why it failed.
Task<Result<std::vector<std::string>>> execute(pg::Database& db, const AdminCommand& command) {
  repository::Repository repos = repository::New(db.Store());
  service::AdminService admin = service::NewAdminService(repos.User, repos.RBAC);
  ContextPtr ctx = Context::Background();
  std::vector<std::string> lines;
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
  lines.push_back(changeLine(command, *done));
  co_return lines;
}

// Opens the database as the service does, runs the command, closes it.
Result<std::vector<std::string>> run(const AdminCommand& command) {
  auto settings = config::LoadDatabaseSettings();
  if (!settings) {
    return std::unexpected(Error::Wrap("failed to load config", std::move(settings.error())));
  }
  IoThreads io(1);
  auto await = [&io]<class T>(Task<T> task) {
    return boost::asio::co_spawn(io.First(), std::move(task), boost::asio::use_future).get();
  };
  ContextPtr background = Context::Background();
  auto db = await(config::NewDBPool(
      *background, settings->DatabaseURL,
      config::PoolTuning{.pipelineDepth = 1, .statementMode = settings->DBStatementMode}));
  if (!db) {
    return std::unexpected(Error::Wrap("failed to connect to database", std::move(db.error())));
  }
  auto lines = await(execute(**db, command));
  (*db)->Close();
  return lines;
}

}  // namespace

int RunAdminCommand(const AdminCommand& command) {
  auto lines = run(command);
  if (!lines) {
    printLine(stderr, "kestrova-api: " + lines.error().message());
    return 1;
  }
  for (const auto& line : *lines) {
    printLine(stdout, line);
  }
  if (lines->empty()) {
    printLine(stderr, command.email ? *command.email + " holds no role" : "no user holds a role");
  }
  return 0;
}

}  // namespace kestrova::cli
