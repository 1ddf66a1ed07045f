// An account's data as one JSON document, for the account holder (GET
// /users/me/export) and for the operator (kestrova-api users export): the
// account row but its password hash, its roles, its requests (with the ids
// and statuses of their responses, and of each volunteer only the id and the
// public name), its own responses, the ratings it gave and received, its
// sessions (never a token) and the time of the export.
//
// The document is written while the rows are read, a page at a time, so an
// account with any number of rows exports in bounded memory. Every page is
// read on one read-only snapshot, so the document shows the account as it
// was at one moment; the snapshot holds one database connection until the
// last page is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/account_repository.hpp"
#include "internal/repository/user_repository.hpp"

namespace kestrova::service {

// Where the document goes.
class ExportSink {
 public:
  virtual ~ExportSink() = default;
  // Sends the bytes on; false when nothing more can go out.
  virtual Task<bool> Write(std::string_view bytes) = 0;
};

struct ExportOptions {
  std::int32_t pageRows = 500;       // rows read per statement
  std::size_t sendBytes = 64 << 10;  // bytes gathered before a send
};

class AccountExportService {
 public:
  AccountExportService(repository::UserRepository& userRepo,
                       repository::AccountRepository& accountRepo, ExportOptions options = {})
      : userRepo_(userRepo), accountRepo_(accountRepo), options_(options) {}

  // Writes the document of the live account to sink. Fails with
  // ErrAccountNotFound before the first byte when there is no such account;
  // a failure after it leaves the document unfinished, never cut to look
  // whole.
  Task<Status> Export(Context& ctx, std::int64_t userID, ExportSink& sink);
  // The same for the live account with the e-mail, as log-in finds it.
  Task<Status> ExportByEmail(Context& ctx, const std::string& email, ExportSink& sink);

 private:
  repository::UserRepository& userRepo_;
  repository::AccountRepository& accountRepo_;
  const ExportOptions options_;
};

AccountExportService NewAccountExportService(repository::UserRepository& userRepo,
                                             repository::AccountRepository& accountRepo,
                                             ExportOptions options = {});

}  // namespace kestrova::service
