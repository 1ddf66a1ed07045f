// The operator's side of an account holder's rights: erasing an account
// (kestrova-api users delete) and writing its data out (users export), as
// the routes POST /users/me/delete and GET /users/me/export do.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/api/command_line.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::cli {

bool IsAccountCommand(const AdminCommand& command);

// For a deletion without --yes: asks on err and reads the answer from in;
// true only for "yes" or "y".
bool ConfirmDeletion(const AdminCommand& command, std::FILE* in, std::FILE* err);

// Runs the command; a deletion gives its one line, an export writes the
// document to out and gives none. Fails with `no user with e-mail "..."`
// for an address no live account has.
Task<Result<std::vector<std::string>>> RunAccountCommand(pg::DBTX& db, const AdminCommand& command,
                                                         std::FILE* out);

}  // namespace kestrova::cli
