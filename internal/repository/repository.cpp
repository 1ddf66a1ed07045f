#include "internal/repository/repository.hpp"

namespace kestrova::repository {

Repository::Repository(pg::DBTX& db, pg::DBTX& reads)
    : queries_(std::make_unique<database::Queries>(database::New(db))),
      reads_(std::make_unique<database::Queries>(database::New(reads))),
      User(NewUserRepository(*queries_)),
      Auth(NewAuthRepository(*queries_)),
      Request(NewRequestRepository(*queries_, *reads_)),
      RBAC(NewRBACRepository(*queries_)),
      AccountTokens(*queries_),
      Account(NewAccountRepository(*queries_)),
      Event(*queries_) {}

Repository New(pg::DBTX& pool) {
  return Repository(pool);
}
Repository New(pg::DBTX& pool, pg::DBTX& reads) {
  return Repository(pool, reads);
}

}  // namespace kestrova::repository
