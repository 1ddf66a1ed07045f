// The repositories over one shared Queries, built once at start-up.
#pragma once

#include <memory>

#include "internal/platform/pg/dbtx.hpp"
#include "internal/repository/account_repository.hpp"
#include "internal/repository/account_token_repository.hpp"
#include "internal/repository/auth_repository.hpp"
#include "internal/repository/event_repository.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/request_repository.hpp"
#include "internal/repository/user_repository.hpp"

namespace kestrova::repository {

struct Repository {
  explicit Repository(pg::DBTX& db) : Repository(db, db) {}
  // The request repository's map searches and type list run on reads.
  Repository(pg::DBTX& db, pg::DBTX& reads);

 private:
  // Declared first so it is built before, and outlives, the repositories over it;
  // held by pointer so the record may move without invalidating them.
  std::unique_ptr<database::Queries> queries_;
  std::unique_ptr<database::Queries> reads_;

 public:
  UserRepository User;
  AuthRepository Auth;
  RequestRepository Request;
  RBACRepository RBAC;
  AccountTokenRepository AccountTokens;
  AccountRepository Account;
  EventRepository Event;
};

Repository New(pg::DBTX& pool);
Repository New(pg::DBTX& pool, pg::DBTX& reads);

}  // namespace kestrova::repository
