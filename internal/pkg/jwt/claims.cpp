/*
 * Writes claims as the JSON payload of a token and reads them back. On the way in, DecodeClaims
 * parses the text into a tree, FindKey maps a member's name to a field, and DecodeMember hands the
 * value to the decoder for that field's type, which stores it in the Claims being built. The first
 * value of a wrong type ends the read with an error and the half-filled Claims is dropped. A field
 * the payload does not mention keeps its default, so callers must expect absent dates.
 */
#include "internal/pkg/jwt/claims.hpp"

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/ascii.hpp"

namespace kestrova::jwt {

namespace {

void WriteDate(json::Writer& w, std::string_view key, const std::optional<NumericDate>& date) {
  if (date) {
    w.Key(key);
    w.Int(date->time_since_epoch().count());
  }
}

void WriteText(json::Writer& w, std::string_view key, const std::string& text) {
  if (!text.empty()) {
    w.Key(key);
    w.String(text);
  }
}

enum class Key { UserID, Email, Issuer, Subject, Audience, ExpiresAt, NotBefore, IssuedAt, ID };

constexpr std::array<std::pair<std::string_view, Key>, 9> kKeys{{
    {"user_id", Key::UserID},
    {"email", Key::Email},
    {"iss", Key::Issuer},
    {"sub", Key::Subject},
    {"aud", Key::Audience},
    {"exp", Key::ExpiresAt},
    {"nbf", Key::NotBefore},
    {"iat", Key::IssuedAt},
    {"jti", Key::ID},
}};

// The first pass lets a correctly cased name match without folding; "EXP" is found by the second.
// Two members such as "exp" and "EXP" reach the same field and are applied in turn, so the later
// date wins.
std::optional<Key> FindKey(std::string_view name) {
  for (const auto& [key, field] : kKeys) {
    if (key == name) {
      return field;
    }
  }
  for (const auto& [key, field] : kKeys) {
    if (text::EqualFold(key, name)) {
      return field;
    }
  }
  return std::nullopt;
}

std::unexpected<Error> BadClaim(std::string_view key) {
  return Fail("could not JSON decode claim \"" + std::string(key) + "\"");
}

Status DecodeText(const boost::json::value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) {
    return BadClaim(key);
  }
  // Copied out, because the parsed tree lives in memory that ends with DecodeClaims.
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status DecodeDate(const boost::json::value& v, std::string_view key,
                  std::optional<NumericDate>& out) {
  if (v.is_int64()) {
    out = NumericDate(std::chrono::seconds(v.get_int64()));
    return {};
  }
  // Other numbers count as seconds with a fraction, cut down to the second;
  // one beyond the range of a date is refused rather than wrapped.
  double seconds = 0;
  if (v.is_uint64()) {
    // The parser picks uint64 only for integers above the int64 range, so such a value is at least
    // 2^63 and the range check below refuses it.
    seconds = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    seconds = v.get_double();
  } else {
    return BadClaim(key);
  }
  // Rounds towards the past: 1.9 becomes 1 and -1.5 becomes -2.
  double whole = std::floor(seconds);
  // The upper bound is exclusive because 2^63 is a double but does not fit in int64, while -2^63
  // fits exactly. The check must come before the cast, which is undefined out of range; its
  // negated form also refuses a NaN.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
    return BadClaim(key);
  }
  out = NumericDate(std::chrono::seconds(static_cast<std::int64_t>(whole)));
  return {};
}

Status DecodeAudience(const boost::json::value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    // A lone text becomes a list of one, so writing the claims again yields an array.
    out.assign(1, std::string(v.get_string()));
    return {};
  }
  if (!v.is_array()) {
    return BadClaim("aud");
  }
  // An earlier member with another spelling of the key may have filled the list already.
  out.clear();
  for (const auto& element : v.get_array()) {
    if (!element.is_string()) {
      return BadClaim("aud");
    }
    out.emplace_back(element.get_string());
  }
  return {};
}

Status DecodeMember(const boost::json::value& v, Key key, std::string_view name, Claims& c) {
  if (v.is_null()) {
    // As for a body: null empties what may be absent and keeps the rest.
    switch (key) {
      case Key::Audience:
        c.Audience.clear();
        break;
      case Key::ExpiresAt:
        c.ExpiresAt.reset();
        break;
      case Key::NotBefore:
        c.NotBefore.reset();
        break;
      case Key::IssuedAt:
        c.IssuedAt.reset();
        break;
      // The texts and the user ID keep the value they have, which is the default unless an earlier
      // spelling of the key set it.
      default:
        break;
    }
    return {};
  }
  switch (key) {
    case Key::UserID:
      if (!v.is_int64()) {
        return BadClaim(name);  // a fraction, an exponent or beyond 64 bits
      }
      c.UserID = v.get_int64();
      return {};
    case Key::Email:
      return DecodeText(v, name, c.Email);
    case Key::Issuer:
      return DecodeText(v, name, c.Issuer);
    case Key::Subject:
      return DecodeText(v, name, c.Subject);
    case Key::Audience:
      return DecodeAudience(v, c.Audience);
    case Key::ExpiresAt:
      return DecodeDate(v, name, c.ExpiresAt);
    case Key::NotBefore:
      return DecodeDate(v, name, c.NotBefore);
    case Key::IssuedAt:
      return DecodeDate(v, name, c.IssuedAt);
    case Key::ID:
      return DecodeText(v, name, c.ID);
  }
  return {};
}

}  // namespace

// "user_id" and "email" are written even when 0 or empty; the other claims are skipped when they
// hold nothing.
void Claims::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("user_id");
  w.Int(UserID);
  w.Key("email");
  w.String(Email);
  WriteText(w, "iss", Issuer);
  WriteText(w, "sub", Subject);
  if (!Audience.empty()) {
    w.Key("aud");
    w.BeginArray();
    for (const auto& audience : Audience) {
      w.String(audience);
    }
    w.EndArray();
  }
  WriteDate(w, "exp", ExpiresAt);
  WriteDate(w, "nbf", NotBefore);
  WriteDate(w, "iat", IssuedAt);
  WriteText(w, "jti", ID);
  w.EndObject();
}

namespace detail {

Result<Claims> DecodeClaims(std::string_view payload) {
  // The tree takes its memory from this stack buffer first and from the heap once 2048 bytes are
  // used up. Buffer and resource are declared before root because they must outlive it.
  std::array<unsigned char, 2048> buffer;
  boost::json::monotonic_resource memory(buffer.data(), buffer.size());
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(payload, ec, &memory);
  if (ec || !root.is_object()) {
    return Fail("could not JSON decode claims");
  }
  Claims claims;
  for (const auto& member : root.get_object()) {
    std::string_view name(member.key().data(), member.key().size());
    auto key = FindKey(name);
    if (!key) {
      continue;
    }
    if (auto decoded = DecodeMember(member.value(), *key, name, claims); !decoded) {
      return std::unexpected(decoded.error());
    }
  }
  return claims;
}

}  // namespace detail

}  // namespace kestrova::jwt
