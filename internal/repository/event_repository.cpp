#include "internal/repository/event_repository.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace kestrova::repository {

namespace {

database::EventMarkParams markParams(const EventMark& mark) {
  database::EventMarkParams params{.CursorXid = std::to_string(mark.cursor.xid),
                                   .CursorID = mark.cursor.id,
                                   .GapXids = "{",
                                   .GapAfters = "{"};
  for (const EventGap& gap : mark.gaps) {
    if (params.GapXids.size() > 1) {
      params.GapXids += ',';
      params.GapAfters += ',';
    }
    params.GapXids += std::to_string(gap.xid);
    params.GapAfters += std::to_string(gap.after);
  }
  params.GapXids += '}';
  params.GapAfters += '}';
  return params;
}

}  // namespace

bool EventMark::Seen(EventPosition at) const {
  if (at > cursor) {
    return false;
  }
  auto gap = std::lower_bound(gaps.begin(), gaps.end(), at.xid,
                              [](const EventGap& g, std::uint64_t xid) { return g.xid < xid; });
  return gap == gaps.end() || gap->xid != at.xid || at.id <= gap->after;
}

Task<Result<EventPage>> EventRepository::ListPast(Context& ctx, const EventMark& mark,
                                                  std::int32_t limit) {
  auto rows = co_await queries_.ListEventsPast(ctx, markParams(mark), limit);
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  EventPage page;
  // The last row tells what was running; the others are the events.
  if (!rows->empty() && rows->back().Running.Valid) {
    std::string_view text = rows->back().Running.String;
    while (!text.empty()) {
      const std::size_t comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      std::uint64_t xid = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), xid);
      if (ec == std::errc() && end == item.data() + item.size()) {
        page.running.push_back(xid);
      }
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    rows->pop_back();
  }
  page.rows = std::move(*rows);
  co_return page;
}

Task<Result<std::vector<database::EventRow>>> EventRepository::ListMissed(
    Context& ctx, EventPosition after, const EventMark& from, const EventMark& until,
    std::int64_t userID, bool moderator, std::int32_t limit) {
  return queries_.ListMissedEvents(ctx, std::to_string(after.xid), after.id, markParams(from),
                                   markParams(until), userID, moderator, limit);
}

Task<Result<bool>> EventRepository::HasMissedBeyond(Context& ctx, const EventMark& from,
                                                    const EventMark& until, std::int64_t userID,
                                                    bool moderator, std::int64_t bound) {
  return queries_.HasMissedEventsBeyond(ctx, markParams(from), markParams(until), userID, moderator,
                                        bound);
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
