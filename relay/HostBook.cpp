/*
 * Queues waiting links per computer and hands them out for pairing. The book holds them weakly, so
 * it keeps no link alive, and a listed link may have ended or paired since it was added. add, take
 * and hasProven therefore purge an entry before relying on it.
 */
#include "HostBook.hpp"

#include <algorithm>

bool HostBook::waiting(const std::shared_ptr<RelayPeer>& link) {
  return link && !link->ended && !link->paired;
}

void HostBook::purge(Entry& entry) {
  std::erase_if(entry.proven, [](const auto& weak) { return !waiting(weak.lock()); });
  if (!waiting(entry.unproven.lock())) entry.unproven.reset();
}

// May erase the entry, so callers must not use the iterator or a reference to the entry
// afterwards.
void HostBook::dropIfEmpty(std::unordered_map<std::string, Entry>::iterator it) {
  purge(it->second);
  if (it->second.proven.empty() && it->second.unproven.expired()) entries_.erase(it);
}

std::vector<std::shared_ptr<RelayPeer>> HostBook::add(const std::shared_ptr<RelayPeer>& link) {
  std::vector<std::shared_ptr<RelayPeer>> pushedOut;
  Entry& entry = entries_[link->hostId];
  // Purging first keeps dead links from taking up room and pushing out live ones.
  purge(entry);
  if (link->proven) {
    entry.proven.push_back(link);
    // New links join at the back, so the front is the oldest: with four waiting, a fifth makes the
    // size 5 and the first is pushed out.
    while (entry.proven.size() > kMaxProven) {
      if (auto oldest = entry.proven.front().lock()) pushedOut.push_back(std::move(oldest));
      entry.proven.pop_front();
    }
  } else {
    if (auto earlier = entry.unproven.lock()) pushedOut.push_back(std::move(earlier));
    entry.unproven = link;
  }
  return pushedOut;
}

std::shared_ptr<RelayPeer> HostBook::take(const std::string& hostId) {
  const auto it = entries_.find(hostId);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  purge(entry);
  std::shared_ptr<RelayPeer> link;
  if (!entry.proven.empty()) {
    // After the purge the front is a link that still waits. An unproven link is reached only when
    // no proven one is left.
    link = entry.proven.front().lock();
    entry.proven.pop_front();
  } else {
    link = entry.unproven.lock();
    entry.unproven.reset();
  }
  dropIfEmpty(it);
  return link;
}

bool HostBook::hasProven(const std::string& hostId) {
  const auto it = entries_.find(hostId);
  if (it == entries_.end()) return false;
  purge(it->second);
  return !it->second.proven.empty();
}

void HostBook::remove(const RelayPeer& link) {
  const auto it = entries_.find(link.hostId);
  if (it == entries_.end()) return;
  // Matches by address, and drops references whose link is already destroyed along the way.
  std::erase_if(it->second.proven, [&](const auto& weak) {
    const auto held = weak.lock();
    return !held || held.get() == &link;
  });
  if (const auto held = it->second.unproven.lock(); !held || held.get() == &link) {
    it->second.unproven.reset();
  }
  dropIfEmpty(it);
}

std::vector<std::string> HostBook::computerIds() const {
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  // Entries are not purged here, so an id can be listed though its links have all ended or paired.
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}
