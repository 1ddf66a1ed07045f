#include "cmd/api/account_command.hpp"

#include <string_view>
#include <utility>

#include "internal/platform/context.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/account_erasure_service.hpp"
#include "internal/service/account_export_service.hpp"

namespace kestrova::cli {

namespace {

using Kind = AdminCommand::Kind;

class FileSink final : public service::ExportSink {
 public:
  explicit FileSink(std::FILE* out) : out_(out) {}
  Task<bool> Write(std::string_view bytes) override {
    co_return std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size();
  }

 private:
  std::FILE* out_;
};

Error unknown(const std::string& email) {
  return Error("no user with e-mail \"" + email + "\"");
}

}  // namespace

bool IsAccountCommand(const AdminCommand& command) {
  return command.kind == Kind::DeleteUser || command.kind == Kind::ExportUser;
}

bool ConfirmDeletion(const AdminCommand& command, std::FILE* in, std::FILE* err) {
  if (command.confirmed) {
    return true;
  }
  std::fputs(("Delete the account " + *command.email +
              " and erase its personal data? This cannot be undone. [y/N] ")
                 .c_str(),
             err);
  std::fflush(err);
  char answer[16] = {};
  if (std::fgets(answer, sizeof answer, in) == nullptr) {
    return false;
  }
  const std::string_view text(answer);
  return text == "y\n" || text == "yes\n" || text == "y" || text == "yes";
}

Task<Result<std::vector<std::string>>> RunAccountCommand(pg::DBTX& db, const AdminCommand& command,
                                                         std::FILE* out) {
  repository::Repository repos = repository::New(db);
  ContextPtr ctx = Context::Background();
  const std::string& email = *command.email;
  std::vector<std::string> lines;
  if (command.kind == Kind::DeleteUser) {
    service::AccountErasureService erasure =
        service::NewAccountErasureService(repos.User, repos.Account, nullptr);
    auto deleted = co_await erasure.DeleteAccountByEmail(*ctx, email);
    if (!deleted) {
      if (deleted.error().Is(service::ErrAccountNotFound)) {
        co_return std::unexpected(unknown(email));
      }
      co_return std::unexpected(std::move(deleted.error()));
    }
    lines.push_back("deleted the account of " + email + " (user " + std::to_string(*deleted) + ")");
    co_return lines;
  }
  service::AccountExportService exporter =
      service::NewAccountExportService(repos.User, repos.Account);
  FileSink sink(out);
  if (Status exported = co_await exporter.ExportByEmail(*ctx, email, sink); !exported) {
    if (exported.error().Is(service::ErrAccountNotFound)) {
      co_return std::unexpected(unknown(email));
    }
    co_return std::unexpected(std::move(exported.error()));
  }
  std::fflush(out);
  co_return lines;
}

}  // namespace kestrova::cli
