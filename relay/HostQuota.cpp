#include "HostQuota.hpp"

#include "RelayPeer.hpp"

HostQuota::Admission HostQuota::admit(const std::string& key) {
  Admission admission;
  const auto own = perKey_.find(key);
  const std::size_t holds = own == perKey_.end() ? 0 : own->second.count;
  if (holds >= perClient_) {
    admission.refusal = Refusal::tooManyFromClient;
    return admission;
  }
  if (waiting_ >= total_) {
    auto busiest = perKey_.end();
    for (auto it = perKey_.begin(); it != perKey_.end(); ++it) {
      if (busiest == perKey_.end() || it->second.count > busiest->second.count) busiest = it;
    }
    // Only a client that holds fewer than the busiest one may push out: clients that hold as
    // many as each other cannot take turns pushing each other out.
    std::shared_ptr<RelayPeer> oldest;
    if (busiest != perKey_.end() && busiest->second.count > holds) {
      auto& links = busiest->second.links;
      while (!links.empty() && !oldest) {
        oldest = links.front().lock();
        links.pop_front();
        if (oldest && (oldest->ended || oldest->paired || !oldest->waitingPlace)) oldest.reset();
      }
    }
    if (!oldest) {
      admission.refusal = Refusal::full;
      return admission;
    }
    oldest->waitingPlace.reset();  // gives its place back at once
    admission.pushedOut = std::move(oldest);
  }
  ++perKey_[key].count;
  ++waiting_;
  admission.ticket = std::make_unique<Ticket>(shared_from_this(), key);
  return admission;
}

void HostQuota::attach(const std::string& key, const std::shared_ptr<RelayPeer>& link) {
  const auto it = perKey_.find(key);
  if (it == perKey_.end()) return;
  auto& links = it->second.links;
  // Links that have gone are dropped as new ones come, so the list stays as short as the count.
  std::erase_if(links, [](const auto& weak) {
    const auto held = weak.lock();
    return !held || !held->waitingPlace;
  });
  links.push_back(link);
}

void HostQuota::release(const std::string& key) {
  --waiting_;
  const auto it = perKey_.find(key);
  if (it != perKey_.end() && --it->second.count == 0) perKey_.erase(it);
}
