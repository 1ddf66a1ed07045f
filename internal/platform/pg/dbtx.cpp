#include "internal/platform/pg/dbtx.hpp"

#include <libpq-fe.h>

namespace kestrova::pg {

const ErrorKind ErrNoRows{"no rows in result set"};

Error NoRowsError() {
  return Error("no rows in result set", &ErrNoRows);
}

Task<Result<std::unique_ptr<Snapshot>>> Snapshot::ReadSnapshot(Context&) {
  co_return std::unexpected(Error("pg: a snapshot is already open on this handle"));
}

Rows::Rows(std::shared_ptr<pg_result> result)
    : result_(std::move(result)),
      count_(result_ ? PQntuples(result_.get()) : 0),
      columns_(result_ ? PQnfields(result_.get()) : 0) {}

bool Rows::Next() {
  if (row_ + 1 >= count_) {
    row_ = count_;
    return false;
  }
  ++row_;
  return true;
}

int Rows::Count() const {
  return count_;
}

int Rows::Columns() const {
  return columns_;
}

Cell Rows::At(int column) const {
  if (row_ < 0 || row_ >= count_ || column < 0 || column >= columns_) {
    return Cell{{}, true};
  }
  if (PQgetisnull(result_.get(), row_, column) != 0) {
    return Cell{{}, true};
  }
  return Cell{std::string_view(PQgetvalue(result_.get(), row_, column),
                               static_cast<std::size_t>(PQgetlength(result_.get(), row_, column))),
              false};
}

Status Rows::CheckColumns(std::span<const std::string_view> keys) const {
  const int columns = Columns();
  // The sizes are compared first, so the loop cannot index past keys. Order counts as well:
  // columns id, name do not match keys name, id.
  bool same = static_cast<std::size_t>(columns) == keys.size();
  for (int i = 0; same && i < columns; ++i) {
    same = keys[static_cast<std::size_t>(i)] == PQfname(result_.get(), i);
  }
  if (same) {
    return {};
  }
  std::string message = "pg: the result's columns (";
  for (int i = 0; i < columns; ++i) {
    message.append(i > 0 ? ", " : "").append(PQfname(result_.get(), i));
  }
  message.append(") are not the record's keys (");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    message.append(i > 0 ? ", " : "").append(keys[i]);
  }
  message.append(")");
  return Fail(std::move(message));
}

// Scan and ScanRecord both start here, so each call on the same Row moves one row on; a second
// call after a single-row result gives the no-rows error.
Status Row::Advance() {
  if (!rows_) {
    return std::unexpected(rows_.error());
  }
  if (!rows_->Next()) {
    return std::unexpected(NoRowsError());
  }
  return {};
}

}  // namespace kestrova::pg
