#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

class RelayPeer;

// The host links that wait for their owner's viewer, counted per client (an IPv6 /64) and in
// total. A host link belongs to no account and anyone can make up a computer of their own, so
// waiting host links are held well under the connection cap: a client keeps at most
// `perClient` of them, and once `total` wait, a newcomer from a client that holds fewer than
// the busiest client pushes out that client's oldest link. A real computer, one of a few at
// its address, therefore always finds room, and the rest of the cap stays free for people and
// viewers. Made with std::make_shared (every ticket keeps it alive). Used on the relay's
// io_context thread only.
class HostQuota : public std::enable_shared_from_this<HostQuota> {
 public:
  HostQuota(std::size_t total, std::size_t perClient) : total_(total), perClient_(perClient) {}

  // One waiting host link's place, given back when the link is paired or gone.
  class Ticket {
   public:
    Ticket(std::shared_ptr<HostQuota> quota, std::string key)
        : quota_(std::move(quota)), key_(std::move(key)) {}
    ~Ticket() { quota_->release(key_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<HostQuota> quota_;
    std::string key_;
  };

  enum class Refusal { none, tooManyFromClient, full };
  struct Admission {
    std::unique_ptr<Ticket> ticket;        // none when refused
    std::shared_ptr<RelayPeer> pushedOut;  // a link to close, its place already given back
    Refusal refusal = Refusal::none;
  };

  // A place for a new host link from `key`, pushing out the busiest client's oldest link when
  // the total is reached and `key` holds fewer.
  Admission admit(const std::string& key);
  // The link that holds a place of `key`, so that it can be pushed out later.
  void attach(const std::string& key, const std::shared_ptr<RelayPeer>& link);

  std::size_t waiting() const { return waiting_; }
  std::size_t clients() const { return perKey_.size(); }

 private:
  struct Entry {
    std::size_t count = 0;
    std::deque<std::weak_ptr<RelayPeer>> links;  // oldest first; may hold ended ones
  };
  void release(const std::string& key);

  std::size_t total_, perClient_;
  std::size_t waiting_ = 0;
  std::unordered_map<std::string, Entry> perKey_;
};
