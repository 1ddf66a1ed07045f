#include "internal/platform/json/decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/platform/from_chars.hpp"
#include "internal/platform/json/utf8.hpp"

namespace kestrova::json {

namespace {

namespace bj = boost::json;

// Deep enough for any body a client sends; the parser keeps its own stack.
constexpr std::size_t kMaxDepth = 10000;

enum class TopLevel { None, Object, Null, Other };

// A member of the top-level object: its key (in the handler's key buffer) and value.
struct Member {
  std::size_t keyOffset;
  std::size_t keyLength;
  bj::value value;
};

// Correctly rounded double from a JSON number literal; overflow gives an
// infinity, which no field accepts.
double ParseDouble(std::string_view literal) {
  double v = 0;
  const auto [ptr, ec] = FromChars(literal.data(), literal.data() + literal.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    const std::string copy(literal);
    return std::strtod(copy.c_str(), nullptr);
  }
  return v;
}

// Events of the parser. The top-level object is not built as one value:
// each of its members is kept separately, in document order and with
// duplicates, so that members apply one after another. Inside a top-level
// value of any other kind nothing is built; the parser still checks syntax.
class BodyHandler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit BodyHandler(bj::storage_ptr sp) : sp_(std::move(sp)), stack_(sp_) {}

  TopLevel top() const { return top_; }
  const std::vector<Member>& members() const { return members_; }
  std::string_view key(const Member& m) const {
    return std::string_view(keys_).substr(m.keyOffset, m.keyLength);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) {
      top_ = TopLevel::Object;
    } else {
      BeginValue();
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (--depth_ > 0 && Building()) {
      stack_.push_object(n);
      EndValue();
    }
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    if (depth_ == 0) {
      top_ = TopLevel::Other;
    } else {
      BeginValue();
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    if (--depth_ > 0 && Building()) {
      stack_.push_array(n);
      EndValue();
    }
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (Building()) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (!Building()) {
      return true;
    }
    text_.append(s.data(), s.size());
    if (depth_ == 1) {
      keyOffset_ = keys_.size();
      detail::AppendReplacingInvalidUTF8(keys_, text_);
      keyLength_ = keys_.size() - keyOffset_;
    } else {
      stack_.push_key(Sanitized());
    }
    text_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ > 0 && Building()) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (Scalar(TopLevel::Other)) {
      text_.append(s.data(), s.size());
      stack_.push_string(Sanitized());
      text_.clear();
      EndValue();
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (depth_ > 0 && Building()) {
      number_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    if (Scalar(TopLevel::Other)) {
      stack_.push_int64(i);
      EndValue();
    }
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    if (Scalar(TopLevel::Other)) {
      stack_.push_uint64(u);
      EndValue();
    }
    number_.clear();
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    if (Scalar(TopLevel::Other)) {
      // The parser's own conversion is not always the nearest double.
      number_.append(s.data(), s.size());
      stack_.push_double(ParseDouble(number_));
      EndValue();
    }
    number_.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    if (Scalar(TopLevel::Other)) {
      stack_.push_bool(b);
      EndValue();
    }
    return true;
  }
  bool on_null(bj::error_code&) {
    if (Scalar(TopLevel::Null)) {
      stack_.push_null();
      EndValue();
    }
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // Values are built only inside a top-level object.
  bool Building() const { return top_ == TopLevel::Object; }

  // Starts a scalar; at the top level it only records the kind of the body.
  bool Scalar(TopLevel kind) {
    if (depth_ == 0) {
      top_ = kind;
      return false;
    }
    if (!Building()) {
      return false;
    }
    BeginValue();
    return true;
  }
  void BeginValue() {
    if (depth_ == 1 && Building()) {
      stack_.reset(sp_);
    }
  }
  void EndValue() {
    if (depth_ == 1) {
      members_.push_back(Member{keyOffset_, keyLength_, stack_.release()});
    }
  }
  bj::string_view Sanitized() {
    if (detail::IsValidUTF8(text_)) {
      return bj::string_view(text_.data(), text_.size());
    }
    fixed_.clear();
    detail::AppendReplacingInvalidUTF8(fixed_, text_);
    return bj::string_view(fixed_.data(), fixed_.size());
  }

  bj::storage_ptr sp_;
  bj::value_stack stack_;
  TopLevel top_ = TopLevel::None;
  std::size_t depth_ = 0;
  std::string text_;    // the string or key being read
  std::string fixed_;   // text_ with invalid UTF-8 replaced
  std::string number_;  // the number literal being read
  std::string keys_;    // keys of the top-level members, back to back
  std::size_t keyOffset_ = 0;
  std::size_t keyLength_ = 0;
  std::vector<Member> members_;
};

bool IsJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The next unit of a key's case-folded form, advancing i: ASCII letters in
// upper case, and the few non-ASCII letters that fold to an ASCII one (KELVIN
// SIGN to K, LONG S to S, dotted and dotless I to I); other bytes as they are.
char NextFolded(std::string_view key, std::size_t& i) {
  const char c = key[i];
  if (c >= 'a' && c <= 'z') {
    ++i;
    return static_cast<char>(c - 'a' + 'A');
  }
  const std::string_view rest = key.substr(i);
  if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A
    i += 3;
    return 'K';
  }
  if (rest.starts_with("\xC5\xBF")) {  // U+017F
    i += 2;
    return 'S';
  }
  if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {  // U+0130, U+0131
    i += 2;
    return 'I';
  }
  ++i;
  return c;
}

bool FoldedEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

// The field that a member key selects: the one with an equal key, else the
// first one whose key folds to the same text.
std::optional<std::size_t> SelectField(std::string_view key,
                                       std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      return i;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (FoldedEqual(keys[i], key)) {
      return i;
    }
  }
  return std::nullopt;
}

const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    case bj::kind::null:
      return "null";
    default:
      return "number";
  }
}

Status WrongType(const bj::value& v, std::string_view field) {
  std::string message = "json: cannot decode ";
  message.append(KindName(v)).append(" into a field of type ").append(field);
  return Fail(std::move(message));
}

// An integer field takes only a JSON integer literal within its range.
template <class Int>
Status DecodeInteger(const bj::value& v, Int& out, std::string_view field) {
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(i);
      return {};
    }
  } else if (!v.is_uint64() && !v.is_double()) {
    return WrongType(v, field);
  }
  // A fraction, an exponent or a magnitude beyond the field.
  std::string message = "json: number does not fit a field of type ";
  message.append(field);
  return Fail(std::move(message));
}

}  // namespace

Status DecodeValue(const bj::value& v, std::string& out) {
  if (!v.is_string()) {
    return WrongType(v, "string");
  }
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status DecodeValue(const bj::value& v, std::int64_t& out) {
  return DecodeInteger(v, out, "int64");
}

Status DecodeValue(const bj::value& v, std::int32_t& out) {
  return DecodeInteger(v, out, "int32");
}

Status DecodeValue(const bj::value& v, double& out) {
  double d = 0;
  if (v.is_double()) {
    d = v.get_double();
  } else if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.get_uint64());
  } else {
    return WrongType(v, "float64");
  }
  if (!std::isfinite(d)) {
    return Fail("json: number does not fit a field of type float64");
  }
  out = d;
  return {};
}

Status DecodeValue(const bj::value& v, bool& out) {
  if (!v.is_bool()) {
    return WrongType(v, "bool");
  }
  out = v.get_bool();
  return {};
}

Status DecodeValue(const bj::value& v, std::optional<std::string>& out) {
  std::string s;
  if (auto status = DecodeValue(v, s); !status) {
    return status;
  }
  out = std::move(s);
  return {};
}

Status DecodeValue(const bj::value& v, std::optional<std::int32_t>& out) {
  std::int32_t i = 0;
  if (auto status = DecodeValue(v, i); !status) {
    return status;
  }
  out = i;
  return {};
}

Status DecodeObject(std::string_view body, std::span<const std::string_view> keys,
                    const std::function<Status(std::size_t, const bj::value&)>& assign,
                    const std::function<void(std::size_t)>& assignNull) {
  // Small bodies are built without touching the heap.
  unsigned char buffer[4096];
  bj::monotonic_resource resource(buffer, sizeof buffer);
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // replaced by U+FFFD, byte by byte
  bj::basic_parser<BodyHandler> parser(options, bj::storage_ptr(&resource));

  bj::error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail("json: empty body");
    }
    std::string message = "json: malformed body: ";
    message.append(ec.message());
    return Fail(std::move(message));
  }
  const BodyHandler& handler = parser.handler();
  switch (handler.top()) {
    case TopLevel::Object:
      break;
    case TopLevel::Null: {
      // A literal must be followed by white space or the end of the body.
      const std::size_t end = body.find('n') + 4;
      if (end < body.size() && !IsJSONSpace(body[end])) {
        return Fail("json: invalid character after top-level value");
      }
      return {};
    }
    default:
      return Fail("json: the body is not an object");
  }

  for (const Member& member : handler.members()) {
    const auto index = SelectField(handler.key(member), keys);
    if (!index) {
      continue;
    }
    if (member.value.is_null()) {
      assignNull(*index);
      continue;
    }
    if (auto status = assign(*index, member.value); !status) {
      return status;
    }
  }
  return {};
}

}  // namespace kestrova::json
