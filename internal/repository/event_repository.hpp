// The events table as the event hub reads it: positions in (xid, id) order,
// each xid a number here and text on the wire to the database.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/database/db.hpp"

namespace kestrova::repository {

// Where an event stands in delivery order: by writing transaction, then id.
struct EventPosition {
  std::uint64_t xid = 0;
  std::int64_t id = 0;
  auto operator<=>(const EventPosition&) const = default;
};

// A transaction below a cursor that was still running when the table was
// read past it: its events, if it commits, come later. after: the last id
// of its events taken so far (0 for none).
struct EventGap {
  std::uint64_t xid = 0;
  std::int64_t after = 0;
  bool operator==(const EventGap&) const = default;
};

// How far a reader of the table has come: every event at or before the
// cursor in (xid, id) order, except those of the gaps (ascending by xid, each
// below the cursor's xid) after their last id taken.
struct EventMark {
  EventPosition cursor;
  std::vector<EventGap> gaps;

  // Whether a reader at this mark has taken the event at `at`.
  bool Seen(EventPosition at) const;
  bool operator==(const EventMark&) const = default;
};

// One read past a mark: the events in (xid, id) order, and the transactions
// of this database still running when they were read, ascending.
struct EventPage {
  std::vector<database::EventRow> rows;
  std::vector<std::uint64_t> running;
};

class EventRepository {
 public:
  explicit EventRepository(database::Queries& queries) : queries_(queries) {}

  // Up to limit events that a reader at `mark` has not taken and that have
  // committed, and what is still running.
  Task<Result<EventPage>> ListPast(Context& ctx, const EventMark& mark, std::int32_t limit);
  // Up to limit of the recipient's events, none of them account changes,
  // after `after` in (xid, id) order, that `until` has seen and `from` not.
  Task<Result<std::vector<database::EventRow>>> ListMissed(Context& ctx, EventPosition after,
                                                           const EventMark& from,
                                                           const EventMark& until,
                                                           std::int64_t userID, bool moderator,
                                                           std::int32_t limit);
  // Whether more than bound of the recipient's events lie between the marks.
  Task<Result<bool>> HasMissedBeyond(Context& ctx, const EventMark& from, const EventMark& until,
                                     std::int64_t userID, bool moderator, std::int64_t bound);
  // The position of the event with this id; the no-rows error when there is none.
  Task<Result<database::EventPositionRow>> GetPosition(Context& ctx, std::int64_t id);
  // The newest settled event; the no-rows error when there is none.
  Task<Result<database::EventPositionRow>> GetSettledEnd(Context& ctx);
  // The largest id taken so far, 0 before the first.
  Task<Result<std::int64_t>> GetLastID(Context& ctx);
  Task<Status> DeleteOlderThan(Context& ctx, double ageSeconds);
  // Whether the account may still use the service, and hears of moderation.
  Task<Result<database::EventAudienceRow>> GetAudience(Context& ctx, std::int64_t userID);
  // Wakes the other instances' hubs; runs in a transaction of its own.
  Task<Status> Notify(Context& ctx);

 private:
  database::Queries& queries_;
};

}  // namespace kestrova::repository
