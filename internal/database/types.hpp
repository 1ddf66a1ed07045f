// The value kinds in which column values travel: each reads itself from a
// result cell, writes itself as a statement parameter, and has one JSON form
// (an absent value is null).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "internal/platform/error.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/codec.hpp"
#include "internal/platform/record.hpp"

namespace kestrova::database {

enum class InfinityModifier { NegativeInfinity = -1, Finite = 0, Infinity = 1 };

struct NullText {
  std::string String;
  bool Valid = false;

  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
};

struct NullInt8 {
  std::int64_t Int64 = 0;
  bool Valid = false;

  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
};

// 0 is no identifier: null when value is 0, else the value.
constexpr NullInt8 int64ToPgInt8(std::int64_t value) {
  return NullInt8{.Int64 = value, .Valid = value != 0};
}

struct NullInt4 {
  std::int32_t Int32 = 0;
  bool Valid = false;

  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
};

struct NullBool {
  bool Bool = false;
  bool Valid = false;

  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
};

// A double-precision value computed by a statement (coordinates, distances).
struct NullFloat8 {
  double Float64 = 0;
  bool Valid = false;

  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;  // NaN and infinities cannot be written
};

// A numeric kept as the database's own digits ("4.50" stays 4.50 in JSON).
struct Numeric {
  std::string Digits;  // plain decimal text; empty unless finite
  bool NaN = false;
  InfinityModifier Infinity = InfinityModifier::Finite;
  bool Valid = false;

  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
};

// A timestamp with time zone: an instant (seconds and nanoseconds since
// 1970-01-01T00:00:00Z, over the database's whole range), or an infinity.
struct Timestamp {
  std::int64_t Seconds = 0;
  std::int32_t Nanos = 0;  // 0..999999999
  InfinityModifier Infinity = InfinityModifier::Finite;
  bool Valid = false;

  Timestamp() = default;
  explicit Timestamp(std::chrono::system_clock::time_point t);

  // The instant; infinities and instants beyond the clock's range give its limits.
  std::chrono::system_clock::time_point Time() const;

  Status DecodeCell(const pg::Cell& c);   // PostgreSQL's ISO output
  void EncodeParam(pg::Params& p) const;  // RFC 3339 in UTC
  // RFC 3339 in the process's local time zone, "infinity", "-infinity" or null.
  void WriteJSON(json::Writer& w) const;
};

// An IP address as the database writes it; never sent to clients.
struct Inet {
  std::string Text;
  bool Valid = false;

  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
};

// A value as a database client may offer it to Scan.
struct ScanBytes {
  std::string Bytes;
};
using ScanValue = std::variant<std::monostate, ScanBytes, std::string, std::int64_t, double, bool,
                               std::chrono::system_clock::time_point>;

// The name of the offered value's type, as the scan errors spell it.
std::string_view ScanTypeName(const ScanValue& v);

inline constexpr std::string_view RequestStatusPendingModeration = "pending_moderation";
inline constexpr std::string_view RequestStatusApproved = "approved";
inline constexpr std::string_view RequestStatusRejected = "rejected";
inline constexpr std::string_view RequestStatusInProgress = "in_progress";

// The status label of a help request, taken as the database gives it.
struct RequestStatus {
  std::string Label;

  // Takes text or bytes; any other value fails and leaves the label unchanged.
  Status Scan(const ScanValue& v);
  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
  bool operator==(const RequestStatus&) const = default;
};

// The status label of a volunteer response.
struct ResponseStatus {
  std::string Label;

  Status Scan(const ScanValue& v);
  Status DecodeCell(const pg::Cell& c);
  void EncodeParam(pg::Params& p) const;
  void WriteJSON(json::Writer& w) const;
  bool operator==(const ResponseStatus&) const = default;
};

struct NullRequestStatus {
  database::RequestStatus RequestStatus;
  bool Valid = false;

  // Null gives an empty label and Valid false; otherwise Valid is true and the
  // label is scanned.
  Status Scan(const ScanValue& v);
  Status DecodeCell(const pg::Cell& c);
  // The label as text, or null when not Valid.
  std::optional<std::string> Value() const;
  void EncodeParam(pg::Params& p) const;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(NullRequestStatus, RequestStatus, "request_status"),
                      KESTROVA_FIELD(NullRequestStatus, Valid, "valid")};
  }
};

struct NullResponseStatus {
  database::ResponseStatus ResponseStatus;
  bool Valid = false;

  Status Scan(const ScanValue& v);
  Status DecodeCell(const pg::Cell& c);
  std::optional<std::string> Value() const;
  void EncodeParam(pg::Params& p) const;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(NullResponseStatus, ResponseStatus, "response_status"),
                      KESTROVA_FIELD(NullResponseStatus, Valid, "valid")};
  }
};

}  // namespace kestrova::database
