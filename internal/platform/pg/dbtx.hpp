// The database handle the query layer runs on, and the pieces it exchanges
// with it: named statements, their bound parameters and result rows.
// Parameters are always bound, never spliced into statement text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/codec.hpp"
#include "internal/platform/record.hpp"
#include "internal/platform/task.hpp"

struct pg_result;  // libpq's PGresult

namespace kestrova::pg {

// The condition a single-row statement reports when it finds no row.
extern const ErrorKind ErrNoRows;
Error NoRowsError();  // message "no rows in result set"

// A statement: its name (also its prepared-statement name), its text, for
// the statements embedded from .sql files the highest $n of the text,
// whether it is slow (a search that may take milliseconds), which keeps the
// pool from queueing quick statements behind it on a pipelined connection,
// and whether it only reads, so that running it twice changes nothing.
struct Statement {
  std::string_view name;
  std::string_view text;
  std::size_t params = 0;
  bool slow = false;
  bool readOnly = false;
};

// A statement with its parameters bound.
struct Bound {
  const Statement& stmt;
  Params params;
};

// Binds a parameter record's fields, in $-order, to an embedded statement;
// it compiles only when the record has one field for each $n of the text.
template <const Statement& S, Record P>
requires(FieldCount<P>() == S.params) Bound Bind(const P& arg) {
  Params params;
  params.Reserve(S.params);
  ForEachField<P>([&](const auto& field) { Encode(params, arg.*(field.member)); });
  return Bound{S, std::move(params)};
}

// Binds plain values, in $-order, to an embedded statement; it compiles only
// when there is one value for each $n of the text.
template <const Statement& S, class... A>
requires((!Record<A> && ...) && sizeof...(A) == S.params) Bound Bind(const A&... args) {
  return Bound{S, MakeParams(args...)};
}

// A complete result set. Rows are held in memory, so reading them never holds
// a connection.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> result);
  // A set moved from is empty.
  Rows(Rows&& other) noexcept
      : result_(std::move(other.result_)),
        count_(std::exchange(other.count_, 0)),
        columns_(std::exchange(other.columns_, 0)),
        row_(std::exchange(other.row_, -1)),
        columnsChecked_(std::exchange(other.columnsChecked_, false)) {}
  Rows& operator=(Rows&& other) noexcept {
    if (this != &other) {
      result_ = std::move(other.result_);
      count_ = std::exchange(other.count_, 0);
      columns_ = std::exchange(other.columns_, 0);
      row_ = std::exchange(other.row_, -1);
      columnsChecked_ = std::exchange(other.columnsChecked_, false);
    }
    return *this;
  }

  // Advances to the next row; false after the last one.
  bool Next();
  int Count() const;  // rows in the set
  int Columns() const;
  Cell At(int column) const;  // a cell of the current row

  // Reads the current row's columns, in order, into the destinations.
  template <class... D>
  Status Scan(D&... dests) {
    int column = 0;
    Status status;
    ((status = status ? DecodeColumn(column++, dests) : status), ...);
    return status;
  }

  // Reads the current row into a record, one field per column in order. The
  // first read of a result set checks that the columns are the record's keys,
  // in the record's order, so that no two fields can swap silently.
  template <Record R>
  Status ScanRecord(R& out) {
    if (!columnsChecked_) {
      if (auto s = CheckColumns(kKeysOf<R>); !s) {
        return s;
      }
      columnsChecked_ = true;
    }
    int column = 0;
    Status status;
    ForEachField<R>([&](const auto& field) {
      if (status) {
        status = DecodeColumn(column++, out.*(field.member));
      }
    });
    return status;
  }

  void Close() {
    result_.reset();
    count_ = 0;
    columns_ = 0;
  }

 private:
  template <class D>
  Status DecodeColumn(int column, D& dest) {
    if (column >= Columns()) {
      return Fail("pg: result has fewer columns than destinations");
    }
    return Decode(At(column), dest);
  }
  template <Record R>
  static constexpr std::array<std::string_view, FieldCount<R>()> Keys() {
    std::array<std::string_view, FieldCount<R>()> keys;
    std::size_t i = 0;
    ForEachField<R>([&](const auto& field) { keys[i++] = field.key; });
    return keys;
  }
  template <Record R>
  static constexpr std::array<std::string_view, FieldCount<R>()> kKeysOf = Keys<R>();
  Status CheckColumns(std::span<const std::string_view> keys) const;

  std::shared_ptr<pg_result> result_;
  // The result's shape, read once: every cell read is checked against it.
  int count_ = 0;
  int columns_ = 0;
  int row_ = -1;
  bool columnsChecked_ = false;
};

// The result of a single-row statement: the statement's error, the no-rows
// condition, or the first row (surplus rows are ignored).
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}

  template <class... D>
  Status Scan(D&... dests) {
    if (auto s = Advance(); !s) {
      return s;
    }
    return rows_->Scan(dests...);
  }
  template <Record R>
  Status ScanRecord(R& out) {
    if (auto s = Advance(); !s) {
      return s;
    }
    return rows_->ScanRecord(out);
  }

 private:
  Status Advance();
  Result<Rows> rows_;
};

// The server's completion tag ("UPDATE 3").
struct CommandTag {
  std::string text;
};

class Snapshot;

class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual Task<Result<CommandTag>> Exec(Context& ctx, const Statement& stmt, Params params) = 0;
  virtual Task<Result<Rows>> Query(Context& ctx, const Statement& stmt, Params params) = 0;
  virtual Task<Row> QueryRow(Context& ctx, const Statement& stmt, Params params) = 0;
  // Opens a read-only snapshot of the database, for reads that must agree
  // with each other; see Snapshot.
  virtual Task<Result<std::unique_ptr<Snapshot>>> ReadSnapshot(Context& ctx) = 0;
};

// The database as it stood at the snapshot's first statement: one REPEATABLE
// READ, READ ONLY transaction on one connection, which its statements run on
// in turn, so that what commits meanwhile is seen by none of them. Behind a
// pooler in transaction mode the transaction keeps its server connection.
// Its statements are never run again after a failure: another connection
// would see another snapshot. End closes the transaction and gives the
// connection back; a snapshot destroyed without End closes its connection,
// which ends the transaction on the server.
class Snapshot : public DBTX {
 public:
  // Fails at once: a snapshot is not opened inside another.
  Task<Result<std::unique_ptr<Snapshot>>> ReadSnapshot(Context& ctx) final;
  // Ends the transaction; later statements fail. Nothing was written in it,
  // so there is no outcome to report: a connection that cannot end it is
  // closed.
  virtual Task<void> End(Context& ctx) = 0;
};

}  // namespace kestrova::pg
