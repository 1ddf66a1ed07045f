// Deleting an account: one transaction erases what the account holds of the
// person (db/migrations/0011) and keeps what the service's record needs
// without naming them. Once it has committed, the account's open event
// streams on this instance end at once; the other instances end theirs when
// they read the account's change from the events table.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/account_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/service/event_hub.hpp"

namespace kestrova::service {

// The password given does not match the account's ("invalid password").
extern const ErrorKind ErrInvalidPassword;
// No live account has that id or e-mail ("user not found").
extern const ErrorKind ErrAccountNotFound;

class AccountErasureService {
 public:
  // hub may be null (the command line serves no streams).
  AccountErasureService(repository::UserRepository& userRepo,
                        repository::AccountRepository& accountRepo, EventHub* hub)
      : userRepo_(userRepo), accountRepo_(accountRepo), hub_(hub) {}

  // The account holder's deletion: the password is checked again, on the
  // CPU pool, and a wrong or empty one changes nothing.
  Task<Status> DeleteAccount(Context& ctx, std::int64_t userID, const std::string& password);
  // The operator's deletion of the account with the e-mail, without a password.
  Task<Result<std::int64_t>> DeleteAccountByEmail(Context& ctx, const std::string& email);

 private:
  Task<Status> erase(Context& ctx, std::int64_t userID);

  repository::UserRepository& userRepo_;
  repository::AccountRepository& accountRepo_;
  EventHub* hub_;
};

AccountErasureService NewAccountErasureService(repository::UserRepository& userRepo,
                                               repository::AccountRepository& accountRepo,
                                               EventHub* hub);

}  // namespace kestrova::service
