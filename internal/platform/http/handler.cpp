#include "internal/platform/http/handler.hpp"

#include <algorithm>

#include "internal/platform/text/ascii.hpp"

namespace kestrova::http {

namespace {

using text::AsciiLower;
using text::AsciiUpper;
using text::EqualFold;
using text::HexValue;

// "content-type" -> "Content-Type", into out. A name with bytes that are
// not token characters is kept as it is, so it can never be mistaken for a
// valid one.
void assignCanonicalName(std::string& out, std::string_view name) {
  out.assign(name);
  if (!std::all_of(out.begin(), out.end(), text::IsTokenChar)) {
    return;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
}

// Query-component decoding: "+" is a space, %XX an escaped byte.
std::optional<std::string> queryUnescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input: "%4" fails here (0 + 2 >= 2), while "%41" passes
      // and yields 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= in.size()) {
        return std::nullopt;
      }
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Leaves one entry of that name, at the end. Neither argument may view an entry being replaced,
// since Del destroys it before Add copies.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    Clear();
    for (const auto& [name, value] : other.entries_) {
      Entry& entry = append();
      entry.first.assign(name);
      entry.second.assign(value);
    }
  }
  return *this;
}

Headers::Entry& Headers::append() {
  if (spare_.empty()) {
    return entries_.emplace_back();
  }
  Entry& entry = entries_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  return entry;
}

void Headers::Add(std::string_view name, std::string_view value) {
  Entry& entry = append();
  assignCanonicalName(entry.first, name);
  entry.second.assign(value);
}

void Headers::Clear() {
  for (auto& entry : entries_) {
    if (spare_.size() == kSpareFields) {
      break;
    }
    if (entry.first.capacity() <= kSpareBytes && entry.second.capacity() <= kSpareBytes) {
      spare_.push_back(std::move(entry));
    }
  }
  if (entries_.capacity() > kKeptFields) {
    entries_ = std::vector<Entry>();  // room a request with many fields needed is not kept
  } else {
    entries_.clear();
  }
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [name](const Entry& e) { return EqualFold(e.first, name); });
}

// The first match wins when a name was added twice. A missing field and an empty value look the
// same here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (EqualFold(key, name)) {
      return value;
    }
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [name](const Entry& e) { return EqualFold(e.first, name); });
}

Request::Request(std::string method, std::string target, Headers headers, ContextPtr context,
                 BodySource* body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      context_(std::move(context)),
      body_(body) {}

void Request::GiveBack(std::string& target, Headers& headers) {
  target = std::move(target_);
  target_.clear();
  headers = std::move(headers_);
  headers_ = Headers();
}

std::string_view Request::Path() const {
  std::string_view t = target_;
  return t.substr(0, t.find('?'));
}

std::string_view Request::RawQuery() const {
  std::string_view t = target_;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// Returns the first pair that decodes and matches: for key "c", "a=1;b&c=%zz&c=x+y" gives "x y". A
// key without '=' gives an empty string, as does a missing one.
std::string Request::QueryValue(std::string_view key) const {
  std::string_view query = RawQuery();
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advanced before the checks below, so that each continue still moves to the next pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Some parsers also split on semicolons; a pair holding one is skipped
    // rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) {
      continue;
    }
    if (*name == key) {
      return std::move(*value);
    }
  }
  return {};
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : pathValues_) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [key, existing] : pathValues_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Task<Result<std::string_view>> Request::ReadBody() {
  if (bodyRead_) {
    co_return *bodyRead_;
  }
  if (body_ == nullptr) {
    bodyRead_ = std::string_view{};
    co_return *bodyRead_;
  }
  auto body = co_await body_->ReadAll();
  // Only success is remembered; after a failure the next call asks the source again, and
  // Connection::ReadAll then repeats its stored error.
  if (body) {
    bodyRead_ = *body;
  }
  co_return body;
}

Task<void> Answered() {
  co_return;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set earlier for another body would not match the message written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  w.Write(body);
}

}  // namespace kestrova::http
