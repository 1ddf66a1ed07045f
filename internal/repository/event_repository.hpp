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

class EventRepository {
 public:
  explicit EventRepository(database::Queries& queries) : queries_(queries) {}

  // Up to limit events after `after`, each marked settled when nothing can
  // still commit before it.
  Task<Result<std::vector<database::EventRow>>> ListAfter(Context& ctx, EventPosition after,
                                                          std::int32_t limit);
  // Up to limit of the recipient's events in (after, until], none of them
  // account changes.
  Task<Result<std::vector<database::EventRow>>> ListForRecipient(Context& ctx, EventPosition after,
                                                                 EventPosition until,
                                                                 std::int64_t userID,
                                                                 bool moderator,
                                                                 std::int32_t limit);
  // Whether more than bound of the recipient's events lie in (after, until].
  Task<Result<bool>> HasForRecipientBeyond(Context& ctx, EventPosition after, EventPosition until,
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
