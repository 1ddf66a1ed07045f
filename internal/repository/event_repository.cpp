#include "internal/repository/event_repository.hpp"

#include <string>

namespace kestrova::repository {

Task<Result<std::vector<database::EventRow>>> EventRepository::ListAfter(Context& ctx,
                                                                         EventPosition after,
                                                                         std::int32_t limit) {
  return queries_.ListEventsAfter(ctx, std::to_string(after.xid), after.id, limit);
}

Task<Result<std::vector<database::EventRow>>> EventRepository::ListForRecipient(
    Context& ctx, EventPosition after, EventPosition until, std::int64_t userID, bool moderator,
    std::int32_t limit) {
  return queries_.ListEventsForRecipient(ctx, std::to_string(after.xid), after.id,
                                         std::to_string(until.xid), until.id, userID, moderator,
                                         limit);
}

Task<Result<bool>> EventRepository::HasForRecipientBeyond(Context& ctx, EventPosition after,
                                                          EventPosition until, std::int64_t userID,
                                                          bool moderator, std::int64_t bound) {
  return queries_.HasEventsForRecipientBeyond(ctx, std::to_string(after.xid), after.id,
                                              std::to_string(until.xid), until.id, userID,
                                              moderator, bound);
}

Task<Result<database::EventPositionRow>> EventRepository::GetPosition(Context& ctx,
                                                                      std::int64_t id) {
  return queries_.GetEventPosition(ctx, id);
}

Task<Result<database::EventPositionRow>> EventRepository::GetSettledEnd(Context& ctx) {
  return queries_.GetSettledEventsEnd(ctx);
}

Task<Result<std::int64_t>> EventRepository::GetLastID(Context& ctx) {
  return queries_.GetLastEventID(ctx);
}

Task<Status> EventRepository::DeleteOlderThan(Context& ctx, double ageSeconds) {
  return queries_.DeleteEventsBefore(ctx, ageSeconds);
}

Task<Result<database::EventAudienceRow>> EventRepository::GetAudience(Context& ctx,
                                                                      std::int64_t userID) {
  return queries_.GetEventAudience(ctx, userID);
}

Task<Status> EventRepository::Notify(Context& ctx) {
  return queries_.NotifyEvents(ctx);
}

}  // namespace kestrova::repository
