#include "internal/service/event_registry.hpp"

#include <algorithm>

namespace kestrova::service {

namespace {

// Users whose hold is over are forgotten once this many are remembered.
constexpr std::size_t kReplacedKept = 4096;

}  // namespace

bool EventRegistry::replacedLately(std::int64_t userID, Time now) {
  auto found = replaced_.find(userID);
  if (found == replaced_.end()) {
    return false;
  }
  if (now - found->second < limits_.replacedHold) {
    return true;
  }
  replaced_.erase(found);
  return false;
}

EventRegistry::Registration EventRegistry::Register(const std::shared_ptr<EventStream>& stream,
                                                    std::uint64_t accountChanges, Time now) {
  std::shared_ptr<EventStream> replaced;
  Registration registration;
  {
    MutexLock lock(mutex_);
    auto mine = byUser_.find(stream->UserID());
    const std::size_t userOpen = mine == byUser_.end() ? 0 : mine->second.size();
    registration.admission = Admit(
        AdmissionInput{.stopped = stopped_,
                       .open = open_,
                       .maxStreams = limits_.maxStreams,
                       .userOpen = userOpen,
                       .maxStreamsPerUser = limits_.maxStreamsPerUser,
                       .replacedLately = userOpen > 0 && replacedLately(stream->UserID(), now)});
    switch (registration.admission) {
      case Admission::Stopped:
      case Admission::Full:
      case Admission::UserBusy:
        return registration;
      case Admission::ReplaceOldest:
        replaced = mine->second.front();
        remove(replaced);
        replaced_[stream->UserID()] = now;
        if (replaced_.size() > kReplacedKept) {
          std::erase_if(replaced_,
                        [&](const auto& at) { return now - at.second >= limits_.replacedHold; });
        }
        break;
      case Admission::Admitted:
        break;
    }
    byUser_[stream->UserID()].push_back(stream);
    if (stream->Moderator()) {
      moderators_.insert(stream);
    }
    ++open_;
    observer_.StreamOpened();
    registration.mark = mark_;
    registration.stale = accountChanges != accountChanges_;
  }
  if (replaced) {
    replaced->Close(StreamEnd::Replaced);
  }
  return registration;
}

void EventRegistry::Unregister(const std::shared_ptr<EventStream>& stream) {
  MutexLock lock(mutex_);
  remove(stream);
}

void EventRegistry::Stop() {
  std::vector<std::shared_ptr<EventStream>> open;
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    for (auto& [user, streams] : byUser_) {
      open.insert(open.end(), streams.begin(), streams.end());
    }
  }
  for (auto& stream : open) {
    stream->Close(StreamEnd::Shutdown);
  }
}

void EventRegistry::Start(const EventMark& mark) {
  MutexLock lock(mutex_);
  mark_ = mark;
}

void EventRegistry::Deliver(std::span<const AddressedEvent> events,
                            EncodedEvent (*encode)(const database::EventRow&, std::string_view id),
                            const EventMark& after) {
  MutexLock lock(mutex_);
  for (const AddressedEvent& e : events) {
    std::shared_ptr<const EncodedEvent> event;
    auto push = [&](EventStream& stream) {
      if (!event) {
        event = std::make_shared<const EncodedEvent>(encode(*e.row, e.id));
      }
      if (const std::size_t dropped = stream.Push(event)) {
        observer_.Dropped(dropped);
      }
    };
    if (e.toModerators) {
      for (const auto& stream : moderators_) {
        push(*stream);
      }
    }
    for (std::int64_t user : e.recipients) {
      auto found = byUser_.find(user);
      if (found == byUser_.end()) {
        continue;
      }
      for (const auto& stream : found->second) {
        if (!(e.toModerators && stream->Moderator())) {
          push(*stream);
        }
      }
    }
  }
  mark_ = after;
}

void EventRegistry::Pass(const EventMark& mark) {
  MutexLock lock(mutex_);
  mark_ = mark;
}

bool EventRegistry::AccountChanging(std::int64_t userID) {
  MutexLock lock(mutex_);
  ++accountChanges_;
  return byUser_.contains(userID);
}

std::uint64_t EventRegistry::AccountChanges() const {
  MutexLock lock(mutex_);
  return accountChanges_;
}

void EventRegistry::Apply(std::int64_t userID, const database::EventAudienceRow& audience) {
  if (!audience.Active) {
    EndStreamsOf(userID);
    return;
  }
  MutexLock lock(mutex_);
  auto mine = byUser_.find(userID);
  if (mine == byUser_.end()) {
    return;
  }
  for (const auto& stream : mine->second) {
    setModerator(stream, audience.Moderator);
  }
}

void EventRegistry::Refresh(const std::shared_ptr<EventStream>& stream,
                            const database::EventAudienceRow& audience) {
  {
    MutexLock lock(mutex_);
    auto mine = byUser_.find(stream->UserID());
    if (mine == byUser_.end() ||
        std::find(mine->second.begin(), mine->second.end(), stream) == mine->second.end()) {
      return;  // ended meanwhile
    }
    if (audience.Active) {
      setModerator(stream, audience.Moderator);
      return;
    }
    remove(stream);
  }
  stream->Close(StreamEnd::AccountClosed);
}

void EventRegistry::EndStreamsOf(std::int64_t userID) {
  std::vector<std::shared_ptr<EventStream>> gone;
  {
    MutexLock lock(mutex_);
    auto mine = byUser_.find(userID);
    if (mine != byUser_.end()) {
      gone = mine->second;
    }
    for (const auto& stream : gone) {
      remove(stream);
    }
  }
  for (const auto& stream : gone) {
    stream->Close(StreamEnd::AccountClosed);
  }
}

std::size_t EventRegistry::Open() const {
  MutexLock lock(mutex_);
  return open_;
}

void EventRegistry::setModerator(const std::shared_ptr<EventStream>& stream, bool moderator) {
  stream->SetModerator(moderator);
  if (moderator) {
    moderators_.insert(stream);
  } else {
    moderators_.erase(stream);
  }
}

void EventRegistry::remove(const std::shared_ptr<EventStream>& stream) {
  auto user = byUser_.find(stream->UserID());
  if (user == byUser_.end()) {
    return;
  }
  auto& streams = user->second;
  auto at = std::find(streams.begin(), streams.end(), stream);
  if (at == streams.end()) {
    return;  // replaced earlier
  }
  streams.erase(at);
  if (streams.empty()) {
    byUser_.erase(user);
  }
  moderators_.erase(stream);
  --open_;
  observer_.StreamClosed();
}

}  // namespace kestrova::service
