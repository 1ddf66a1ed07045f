// The id a stream gives its client with each event, and with its first
// bytes: where the stream stands in the events table, so that a client
// reconnecting with it gets exactly the events it has not had.
//
//   <own id>[@<cursor id>][.<distance>[:<after>]]...
//
// The own id is the event's. The cursor is the event of the mark's cursor,
// named only when it is another: a late event comes below it. Each distance
// is a remembered transaction's, below the cursor's xid, with the last id of
// its events had so far when there was one. An id from before any
// transaction was remembered ("812") is the plain event id, as every id
// was before, and resumes as it always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/repository/event_repository.hpp"

namespace kestrova::service {

using EventGap = repository::EventGap;
using EventMark = repository::EventMark;
using EventPosition = repository::EventPosition;
using EventPage = repository::EventPage;

// The id of the event `own` handed out at `mark` (or of the mark alone, with
// own its cursor's id).
std::string FormatEventID(std::int64_t own, const EventMark& mark);

// A client's id as it reads: the cursor's event, and each remembered
// transaction by its distance below the cursor's xid.
struct ClientEventID {
  std::int64_t cursorID = 0;
  struct Gap {
    std::uint64_t distance = 0;
    std::int64_t after = 0;
  };
  std::vector<Gap> gaps;
};
// nullopt when the text is no such id, or names more than maxGaps gaps.
std::optional<ClientEventID> ParseEventID(std::string_view text, std::size_t maxGaps);
// The mark the id stands for once its cursor's xid is known; nullopt when a
// gap would not lie below it, or twice.
std::optional<EventMark> MarkOf(const ClientEventID& id, std::uint64_t cursorXid);

// What a client at `from` has seen once it has had the events that `until`
// has seen, up to `upTo` in (xid, id) order, as a mark.
EventMark MergeMarks(const EventMark& from, const EventMark& until, EventPosition upTo);

}  // namespace kestrova::service
