#include "internal/service/event_mark.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrova::service {

namespace {

template <class T>
std::optional<T> number(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The highest id of the transaction's events that a reader at the mark has
// seen: all of them (kAll), none (0), or up to an id.
constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();

std::int64_t seenUpTo(const EventMark& mark, std::uint64_t xid) {
  if (xid > mark.cursor.xid) {
    return 0;
  }
  if (xid == mark.cursor.xid) {
    return mark.cursor.id;
  }
  auto gap = std::lower_bound(mark.gaps.begin(), mark.gaps.end(), xid,
                              [](const EventGap& g, std::uint64_t x) { return g.xid < x; });
  return gap != mark.gaps.end() && gap->xid == xid ? gap->after : kAll;
}

}  // namespace

EventMark MergeMarks(const EventMark& from, const EventMark& until, EventPosition upTo) {
  // Per transaction, what a mark has seen is its events up to some id: the
  // merge takes the larger of `from`'s and of `until`'s cut at upTo.
  const EventMark bound{.cursor = upTo, .gaps = {}};
  EventMark merged{.cursor = std::max(from.cursor, std::min(until.cursor, upTo)), .gaps = {}};
  std::vector<std::uint64_t> xids;
  xids.reserve(from.gaps.size() + until.gaps.size());
  for (const EventGap& gap : from.gaps) {
    xids.push_back(gap.xid);
  }
  for (const EventGap& gap : until.gaps) {
    xids.push_back(gap.xid);
  }
  std::sort(xids.begin(), xids.end());
  xids.erase(std::unique(xids.begin(), xids.end()), xids.end());
  for (std::uint64_t xid : xids) {
    if (xid >= merged.cursor.xid) {
      break;
    }
    const std::int64_t seen =
        std::max(seenUpTo(from, xid), std::min(seenUpTo(until, xid), seenUpTo(bound, xid)));
    if (seen != kAll) {
      merged.gaps.push_back(EventGap{.xid = xid, .after = seen});
    }
  }
  return merged;
}

std::string FormatEventID(std::int64_t own, const EventMark& mark) {
  std::string id = std::to_string(own);
  if (own != mark.cursor.id) {
    id += '@';
    id += std::to_string(mark.cursor.id);
  }
  for (const EventGap& gap : mark.gaps) {
    id += '.';
    id += std::to_string(mark.cursor.xid - gap.xid);
    if (gap.after != 0) {
      id += ':';
      id += std::to_string(gap.after);
    }
  }
  return id;
}

std::optional<ClientEventID> ParseEventID(std::string_view text, std::size_t maxGaps) {
  const std::size_t dot = std::min(text.find('.'), text.size());
  std::string_view head = text.substr(0, dot);
  std::string_view rest = text.substr(dot);
  ClientEventID id;
  const std::size_t at = head.find('@');
  if (!number<std::int64_t>(head.substr(0, at))) {
    return std::nullopt;
  }
  auto cursor = number<std::int64_t>(at == std::string_view::npos ? head : head.substr(at + 1));
  if (!cursor) {
    return std::nullopt;
  }
  id.cursorID = *cursor;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the dot
    const std::size_t end = std::min(rest.find('.'), rest.size());
    const std::string_view item = rest.substr(0, end);
    rest = rest.substr(end);
    const std::size_t colon = item.find(':');
    auto distance = number<std::uint64_t>(item.substr(0, colon));
    auto after = colon == std::string_view::npos ? std::optional<std::int64_t>(0)
                                                 : number<std::int64_t>(item.substr(colon + 1));
    if (!distance || *distance == 0 || !after || id.gaps.size() == maxGaps) {
      return std::nullopt;
    }
    id.gaps.push_back(ClientEventID::Gap{.distance = *distance, .after = *after});
  }
  return id;
}

std::optional<EventMark> MarkOf(const ClientEventID& id, std::uint64_t cursorXid) {
  EventMark mark{.cursor = EventPosition{.xid = cursorXid, .id = id.cursorID}, .gaps = {}};
  mark.gaps.reserve(id.gaps.size());
  for (const ClientEventID::Gap& gap : id.gaps) {
    if (gap.distance >= cursorXid) {
      return std::nullopt;
    }
    mark.gaps.push_back(EventGap{.xid = cursorXid - gap.distance, .after = gap.after});
  }
  std::sort(mark.gaps.begin(), mark.gaps.end(),
            [](const EventGap& a, const EventGap& b) { return a.xid < b.xid; });
  if (std::adjacent_find(mark.gaps.begin(), mark.gaps.end(), [](const auto& a, const auto& b) {
        return a.xid == b.xid;
      }) != mark.gaps.end()) {
    return std::nullopt;
  }
  return mark;
}

}  // namespace kestrova::service
