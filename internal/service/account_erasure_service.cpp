#include "internal/service/account_erasure_service.hpp"

#include <utility>

#include "internal/pkg/password/password.hpp"
#include "internal/platform/cpu/cpu_pool.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/platform/pg/dbtx.hpp"

namespace kestrova::service {

const ErrorKind ErrInvalidPassword{"invalid password"};
const ErrorKind ErrAccountNotFound{"user not found"};

namespace {

std::unexpected<Error> notFound() {
  return std::unexpected(Error("user not found", &ErrAccountNotFound));
}

}  // namespace

AccountErasureService NewAccountErasureService(repository::UserRepository& userRepo,
                                               repository::AccountRepository& accountRepo,
                                               EventHub* hub) {
  return AccountErasureService(userRepo, accountRepo, hub);
}

Task<Status> AccountErasureService::DeleteAccount(Context& ctx, std::int64_t userID,
                                                  const std::string& password) {
  auto user = co_await userRepo_.GetByID(ctx, userID);
  if (!user) {
    if (user.error().Is(pg::ErrNoRows)) {
      co_return notFound();
    }
    co_return Wrap("failed to get user", std::move(user.error()));
  }
  // An empty password is checked like any other, so that it costs the same.
  const bool matches = co_await cpu::Run(
      cpu::Work::kPasswordVerify, [&] { return password::Verify(user->PasswordHash, password); });
  if (!matches) {
    co_return std::unexpected(Error("invalid password", &ErrInvalidPassword));
  }
  co_return co_await erase(ctx, userID);
}

Task<Result<std::int64_t>> AccountErasureService::DeleteAccountByEmail(Context& ctx,
                                                                       const std::string& email) {
  auto user = co_await userRepo_.GetByEmail(ctx, email);
  if (!user) {
    if (user.error().Is(pg::ErrNoRows)) {
      co_return notFound();
    }
    co_return Wrap("failed to get user", std::move(user.error()));
  }
  if (Status erased = co_await erase(ctx, user->ID); !erased) {
    co_return std::unexpected(std::move(erased.error()));
  }
  co_return user->ID;
}

Task<Status> AccountErasureService::erase(Context& ctx, std::int64_t userID) {
  auto erased = co_await accountRepo_.Erase(ctx, userID);
  if (!erased) {
    co_return Wrap("failed to delete account", std::move(erased.error()));
  }
  if (!*erased) {
    co_return notFound();  // deleted meanwhile
  }
  if (hub_ != nullptr) {
    hub_->EndStreamsOf(userID);
  }
  log::Print("account deleted user_id=" + std::to_string(userID));
  co_return Status{};
}

}  // namespace kestrova::service
