#include "internal/platform/mail/smtp_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova::mail {

namespace {

// libcurl's global state, made once before the first handle.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The message as libcurl reads the upload.
struct Upload {
  std::string_view rest;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  return n;
}

// The relay's answer lines of one message, the last few of them. Only what
// the relay sends is looked at: the commands going out, AUTH among them,
// are never kept or printed.
struct Replies {
  static constexpr std::size_t kKept = 8;
  std::vector<std::string> lines;

  // The last line with the answer code libcurl reports (the answer that
  // decided the message), or the last line of all.
  std::string For(long code) const {
    const std::string prefix = std::to_string(code);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with(prefix)) {
        return *it;
      }
    }
    return lines.empty() ? std::string() : lines.back();
  }
};

int keepReply(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN || user == nullptr) {
    return 0;
  }
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  auto& replies = static_cast<Replies*>(user)->lines;
  if (!line.empty()) {
    if (replies.size() == Replies::kKept) {
      replies.erase(replies.begin());
    }
    replies.emplace_back(line);
  }
  return 0;
}

struct RecipientList {
  curl_slist* list = nullptr;
  ~RecipientList() { curl_slist_free_all(list); }
};

// Sorts an attempt's ending: the relay's own answer code decides between a
// temporary and a permanent refusal; failures below the SMTP dialogue are
// temporary.
SendResult classify(CURLcode code, long replyCode, std::string reply, const char* error) {
  if (code == CURLE_OK) {
    return SendResult{
        .outcome = Outcome::Accepted, .reason = FailureReason::None, .reply = std::move(reply)};
  }
  std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
  if (!reply.empty() && replyCode >= 400) {
    detail = reply;
  }
  switch (code) {
    case CURLE_LOGIN_DENIED:
      // The relay refused this service's credentials: a setting to mend,
      // not a reason to drop the mail.
      return {Outcome::Temporary, FailureReason::Authentication, std::move(detail)};
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return {Outcome::Temporary, FailureReason::Tls, std::move(detail)};
    default:
      break;
  }
  if (replyCode >= 500 && replyCode < 600) {
    return {Outcome::Permanent, FailureReason::Rejected, std::move(detail)};
  }
  if (replyCode >= 400 && replyCode < 500) {
    return {Outcome::Temporary, FailureReason::Deferred, std::move(detail)};
  }
  return {Outcome::Temporary, FailureReason::Connection, std::move(detail)};
}

}  // namespace

struct SmtpTransport::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) {
      curl_easy_cleanup(curl);
    }
  }
};

SmtpTransport::SmtpTransport(SmtpSettings settings)
    : settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {
  initCurlOnce();
}

SmtpTransport::~SmtpTransport() = default;

SendResult SmtpTransport::Send(std::string_view from, std::string_view to, std::string_view message,
                               std::string_view) {
  if (handle_->curl == nullptr) {
    handle_->curl = curl_easy_init();
    if (handle_->curl == nullptr) {
      return {Outcome::Temporary, FailureReason::Connection, "cannot make a libcurl handle"};
    }
  }
  CURL* curl = handle_->curl;
  // The options are set anew for every message on the same handle: its
  // connection cache keeps the relay's connection open between them.
  const std::string url = settings_.url;
  const auto angled = [](std::string_view mailbox) {
    std::string text;
    text.reserve(mailbox.size() + 2);
    text.append(1, '<').append(mailbox).append(1, '>');
    return text;
  };
  const std::string sender = angled(from);
  RecipientList recipients;
  recipients.list = curl_slist_append(nullptr, angled(to).c_str());
  Upload upload{message};
  Replies replies;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_USE_SSL,
                   static_cast<long>(settings_.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) {
    // The file adds to the system's CAs, which stay trusted through their folder.
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (!settings_.username.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, sender.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.list);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connectTimeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(settings_.messageTimeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // The debug callback sees the relay's answers; nothing is printed.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, keepReply);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &replies);

  const CURLcode code = curl_easy_perform(curl);
  long replyCode = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &replyCode);
  // Nothing on the handle may point at this call's locals once it returns.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, nullptr);
  return classify(code, replyCode, replies.For(replyCode), error);
}

}  // namespace kestrova::mail
