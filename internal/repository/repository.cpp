#include "internal/repository/repository.hpp"

namespace kestrova::repository {

Repository::Repository(pg::DBTX& db)
    : queries_(std::make_unique<database::Queries>(database::New(db))),
      User(NewUserRepository(*queries_)),
      Auth(NewAuthRepository(*queries_)),
      Request(NewRequestRepository(*queries_)),
      RBAC(NewRBACRepository(*queries_)) {}

Repository New(pg::DBTX& pool) {
  return Repository(pool);
}

}  // namespace kestrova::repository
