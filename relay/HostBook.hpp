#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "RelayPeer.hpp"

// The host links that wait for their owner's viewer, per computer. A computer keeps at most
// one link that has not proved its static key and a few that have; a viewer gets the oldest
// proven link whenever there is one, so a link that only knows the computer's public key can
// never stand in for one that holds its private key. Entries go when their last link goes.
// Used on the relay's io_context thread only.
class HostBook {
 public:
  static constexpr std::size_t kMaxProven = 4;

  // Adds a waiting link and returns the links it pushes out (the caller closes them): an
  // earlier unproven link for an unproven one, the oldest proven one beyond `kMaxProven`.
  std::vector<std::shared_ptr<RelayPeer>> add(const std::shared_ptr<RelayPeer>& link);

  // The link to pair with the computer's viewer, taken out of the book; none when none waits.
  std::shared_ptr<RelayPeer> take(const std::string& hostId);

  // Forgets a link that ended while it waited.
  void remove(const RelayPeer& link);

  std::size_t computers() const { return entries_.size(); }
  // The computers that may have a link waiting here.
  std::vector<std::string> computerIds() const;
  // Whether a link of `hostId` may be waiting here.
  bool has(const std::string& hostId) const { return entries_.count(hostId) != 0; }
  // Whether a proven link of `hostId` waits here.
  bool hasProven(const std::string& hostId);

 private:
  struct Entry {
    std::deque<std::weak_ptr<RelayPeer>> proven;
    std::weak_ptr<RelayPeer> unproven;
  };
  static bool waiting(const std::shared_ptr<RelayPeer>& link);
  static void purge(Entry& entry);
  void dropIfEmpty(std::unordered_map<std::string, Entry>::iterator it);

  std::unordered_map<std::string, Entry> entries_;
};
