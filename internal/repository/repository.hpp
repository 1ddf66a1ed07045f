// The four repositories over one shared Queries, built once at start-up.
#pragma once

#include <memory>

#include "internal/platform/pg/dbtx.hpp"
#include "internal/repository/auth_repository.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/request_repository.hpp"
#include "internal/repository/user_repository.hpp"

namespace kestrova::repository {

struct Repository {
  explicit Repository(pg::DBTX& db);

 private:
  // Declared first so it is built before, and outlives, the repositories over it;
  // held by pointer so the record may move without invalidating them.
  std::unique_ptr<database::Queries> queries_;

 public:
  UserRepository User;
  AuthRepository Auth;
  RequestRepository Request;
  RBACRepository RBAC;
};

Repository New(pg::DBTX& pool);

}  // namespace kestrova::repository
