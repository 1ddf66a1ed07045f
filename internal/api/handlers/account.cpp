#include "internal/api/handlers/account.hpp"

#include <string>

#include "internal/api/handlers/helpers.hpp"

namespace kestrova::handlers {

namespace {

struct deleteAccountRequest {
  std::string Password;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(deleteAccountRequest, Password, "password")};
  }
};

// The export's bytes as chunks of the answer, whose status and headers go
// out with the first of them.
class AnswerSink final : public service::ExportSink {
 public:
  AnswerSink(http::ResponseWriter& w, http::StreamingWriter& out, std::int64_t userID)
      : w_(w), out_(out), userID_(userID) {}

  Task<bool> Write(std::string_view bytes) override {
    if (!started_) {
      started_ = true;
      http::Headers& h = w_.Header();
      h.Set("Content-Type", "application/json");
      h.Set("Content-Disposition",
            "attachment; filename=\"kestrova-export-" + std::to_string(userID_) + ".json\"");
      h.Set("Cache-Control", "no-store");
      w_.WriteHeader(200);
    }
    co_return co_await out_.Send(bytes);
  }
  bool Started() const { return started_; }

 private:
  http::ResponseWriter& w_;
  http::StreamingWriter& out_;
  const std::int64_t userID_;
  bool started_ = false;
};

}  // namespace

Task<void> AccountHandler::DeleteAccount(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  deleteAccountRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  Status deleted = co_await erasure_.DeleteAccount(r.Ctx(), *userID, req.Password);
  if (!deleted) {
    if (deleted.error().Is(service::ErrInvalidPassword)) {
      respondError(w, 401, "invalid password");
    } else if (deleted.error().Is(service::ErrAccountNotFound)) {
      respondError(w, 404, "user not found");
    } else {
      respondError(w, 500, "failed to delete account");
    }
    co_return;
  }
  respondJSON(w, 200, json::Object{{"message", "account deleted"}});
}

Task<void> AccountHandler::ExportData(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  http::StreamingWriter* out = w.Streaming();
  if (out == nullptr) {
    respondError(w, 500, "streaming is not available");
    co_return;
  }
  const auto admitted = admission_.Admit(*userID, service::ExportAdmission::Clock::now());
  if (!admitted.admitted) {
    w.Header().Set("Retry-After", std::to_string(admitted.retryAfterSeconds));
    respondError(w, 429, "too many exports, try again later");
    co_return;
  }
  struct Finish {
    service::ExportAdmission& admission;
    std::int64_t userID;
    ~Finish() { admission.Finish(userID); }
  } finish{admission_, *userID};

  AnswerSink sink(w, *out, *userID);
  Status exported = co_await exporter_.Export(r.Ctx(), *userID, sink);
  if (!exported && !sink.Started()) {
    if (exported.error().Is(service::ErrAccountNotFound)) {
      respondError(w, 404, "user not found");
    } else {
      respondError(w, 500, "failed to export data");
    }
  }
  // A failure once the document has begun leaves it unfinished: the client
  // sees JSON that does not parse, never a document cut short to look whole.
}

}  // namespace kestrova::handlers
