#include "internal/service/account_export_service.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/service/account_erasure_service.hpp"

namespace kestrova::service {

namespace {

using repository::AccountRepository;

const ErrorKind ErrNotSent{"export not sent"};

std::unexpected<Error> notSent() {
  return std::unexpected(Error("the export could not be sent", &ErrNotSent));
}

// The document as it is made: gathered into a buffer and sent on in pieces
// of about the send size.
class Document {
 public:
  Document(ExportSink& sink, std::size_t sendBytes) : sink_(sink), sendBytes_(sendBytes) {
    buffer_.reserve(sendBytes + (sendBytes >> 2));
  }

  json::Writer& W() { return writer_; }
  void Append(std::string_view bytes) { buffer_.append(bytes); }

  // Sends what is gathered once it has reached the send size.
  Task<bool> Pace() {
    if (buffer_.size() < sendBytes_) {
      co_return true;
    }
    co_return co_await Send();
  }
  Task<bool> Send() {
    if (buffer_.empty()) {
      co_return true;
    }
    const bool sent = co_await sink_.Write(buffer_);
    buffer_.clear();
    co_return sent;
  }

 private:
  ExportSink& sink_;
  const std::size_t sendBytes_;
  std::string buffer_;
  json::Writer writer_{buffer_};
};

// A record's members, written into an object that stays open.
template <Record R>
void writeMembers(json::Writer& w, const R& row) {
  ForEachField<R>([&](const auto& field) {
    w.WrittenKey(field.jsonKey);
    json::Write(w, row.*(field.member));
  });
}

template <class Row>
using PageOf = Task<Result<std::vector<Row>>> (AccountRepository::*)(Context&, std::int64_t,
                                                                     std::int64_t, std::int32_t);

// One list of the account's rows, a page at a time.
template <class Row>
Task<Status> writeList(Context& ctx, Document& doc, AccountRepository& repo, std::string_view key,
                       std::int64_t userID, PageOf<Row> page, std::int32_t pageRows) {
  doc.W().Key(key);
  doc.W().BeginArray();
  std::int64_t after = 0;
  for (;;) {
    auto rows = co_await (repo.*page)(ctx, userID, after, pageRows);
    if (!rows) {
      co_return Wrap("failed to export " + std::string(key), std::move(rows.error()));
    }
    for (const Row& row : *rows) {
      json::Write(doc.W(), row);
    }
    if (!co_await doc.Pace()) {
      co_return notSent();
    }
    if (rows->size() < static_cast<std::size_t>(pageRows)) {
      break;
    }
    after = rows->back().ID;
  }
  doc.W().EndArray();
  co_return Status{};
}

// The account's requests, each with the ids and statuses of its responses.
Task<Status> writeRequests(Context& ctx, Document& doc, AccountRepository& repo,
                           std::int64_t userID, std::int32_t pageRows) {
  doc.W().Key("requests");
  doc.W().BeginArray();
  std::int64_t after = 0;
  for (;;) {
    auto requests = co_await repo.ExportRequests(ctx, userID, after, pageRows);
    if (!requests) {
      co_return Wrap("failed to export requests", std::move(requests.error()));
    }
    if (requests->empty()) {
      break;
    }
    auto responses = co_await repo.ExportRequestResponses(ctx, userID, requests->front().ID,
                                                          requests->back().ID);
    if (!responses) {
      co_return Wrap("failed to export requests", std::move(responses.error()));
    }
    // Both lists are in request id order.
    auto response = responses->begin();
    for (const auto& request : *requests) {
      doc.W().BeginObject();
      writeMembers(doc.W(), request);
      doc.W().Key("responses");
      doc.W().BeginArray();
      for (; response != responses->end() && response->RequestID <= request.ID; ++response) {
        if (response->RequestID == request.ID) {
          json::Write(doc.W(), *response);
        }
      }
      doc.W().EndArray();
      doc.W().EndObject();
    }
    if (!co_await doc.Pace()) {
      co_return notSent();
    }
    if (requests->size() < static_cast<std::size_t>(pageRows)) {
      break;
    }
    after = requests->back().ID;
  }
  doc.W().EndArray();
  co_return Status{};
}

// The whole document but its last line break, from the rows account reads.
Task<Status> writeDocument(Context& ctx, Document& doc, AccountRepository& account,
                           std::int64_t userID, std::int32_t rows,
                           const database::Timestamp& exportedAt) {
  auto user = co_await account.ExportUser(ctx, userID);
  if (!user) {
    if (user.error().Is(pg::ErrNoRows)) {
      co_return std::unexpected(Error("user not found", &ErrAccountNotFound));
    }
    co_return Wrap("failed to export user", std::move(user.error()));
  }
  auto roles = co_await account.ExportRoles(ctx, userID);
  if (!roles) {
    co_return Wrap("failed to export roles", std::move(roles.error()));
  }

  json::Writer& w = doc.W();
  w.BeginObject();
  w.Key("user");
  json::Write(w, *user);
  w.Key("roles");
  json::Write(w, *roles);
  if (Status s = co_await writeRequests(ctx, doc, account, userID, rows); !s) {
    co_return s;
  }
  if (Status s = co_await writeList<database::VolunteerResponse>(
          ctx, doc, account, "responses", userID, &AccountRepository::ExportResponses, rows);
      !s) {
    co_return s;
  }
  if (Status s = co_await writeList<database::ExportRatingRow>(
          ctx, doc, account, "ratings_given", userID, &AccountRepository::ExportRatingsGiven, rows);
      !s) {
    co_return s;
  }
  if (Status s = co_await writeList<database::ExportRatingRow>(
          ctx, doc, account, "ratings_received", userID, &AccountRepository::ExportRatingsReceived,
          rows);
      !s) {
    co_return s;
  }
  if (Status s = co_await writeList<database::ExportSessionRow>(
          ctx, doc, account, "sessions", userID, &AccountRepository::ExportSessions, rows);
      !s) {
    co_return s;
  }
  w.Key("exported_at");
  json::Write(w, exportedAt);
  w.EndObject();
  if (w.Failed()) {
    co_return Fail("failed to export: json: unsupported value");
  }
  co_return Status{};
}

}  // namespace

AccountExportService NewAccountExportService(repository::UserRepository& userRepo,
                                             repository::AccountRepository& accountRepo,
                                             ExportOptions options) {
  return AccountExportService(userRepo, accountRepo, options);
}

Task<Status> AccountExportService::Export(Context& ctx, std::int64_t userID, ExportSink& sink) {
  const database::Timestamp exportedAt(std::chrono::system_clock::now());
  // Every read on one snapshot: a change that commits while the document is
  // written is in it whole or not at all.
  auto snapshot = co_await accountRepo_.ReadSnapshot(ctx);
  if (!snapshot) {
    co_return Wrap("failed to export user", std::move(snapshot.error()));
  }
  Document doc(sink, options_.sendBytes);
  Status written =
      co_await writeDocument(ctx, doc, (*snapshot)->Reads(), userID, options_.pageRows, exportedAt);
  co_await (*snapshot)->End(ctx);
  if (!written) {
    co_return written;
  }
  doc.Append("\n");
  if (!co_await doc.Send()) {
    co_return notSent();
  }
  co_return Status{};
}

Task<Status> AccountExportService::ExportByEmail(Context& ctx, const std::string& email,
                                                 ExportSink& sink) {
  auto user = co_await userRepo_.GetByEmail(ctx, email);
  if (!user) {
    if (user.error().Is(pg::ErrNoRows)) {
      co_return std::unexpected(Error("user not found", &ErrAccountNotFound));
    }
    co_return Wrap("failed to get user", std::move(user.error()));
  }
  co_return co_await Export(ctx, user->ID, sink);
}

}  // namespace kestrova::service
