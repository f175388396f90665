#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The relay's defences against clients that try to wear it down: connection counts per client
// and in total, the failed-code counts that stop code guessing, and the budget of message
// bytes held in memory. Every table drops an entry as soon as it holds nothing, so a stream of
// new addresses costs nothing once it has passed. Beast-free; owned by the relay's state and
// used on its one io_context thread only.
namespace relayLimits {

using Clock = std::chrono::steady_clock;

// The key that counts for a client address: an IPv4 address itself, an IPv6 address by its
// /64 (one subscriber usually holds a whole /64, so its addresses count as one). An IPv4
// address mapped into IPv6 counts as the IPv4 address. Text that is no address counts as itself.
std::string clientKey(const std::string& address);

// Open connections per client key and in total. Made with std::make_shared: every slot keeps
// the table alive, so a connection that outlives the relay's state still gives its place back.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  ConnectionTable(std::size_t total, std::size_t perClient)
      : total_(total), perClient_(perClient) {}

  // Holds one connection's place until it goes.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionTable> table, std::string key)
        : table_(std::move(table)), key_(std::move(key)) {}
    ~Slot() { table_->release(key_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<ConnectionTable> table_;
    std::string key_;
  };
  enum class Refusal { none, tooManyFromClient, tooManyInTotal };

  // A slot for a new connection from `key`, or none and the reason in `refusal`.
  std::unique_ptr<Slot> take(const std::string& key, Refusal& refusal);

  std::size_t open() const { return open_; }
  std::size_t clients() const { return perKey_.size(); }

 private:
  void release(const std::string& key);

  std::size_t total_, perClient_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> perKey_;
};

// Failed guesses per client key within a sliding window, and all of them together. A client
// that uses up its own failures is held back for a window, and for twice as long each time it
// comes back for more, up to `kMaxStrikes` doublings; a repeat offender is remembered until its
// last hold-back has run out and as long again. When everyone together has used up the global
// budget, only clients that have failed in the window are held back: guessing stays bounded
// (at most one more failure per fresh client) while the people typing a correct code for the
// first time still get in.
class FailureCounter {
 public:
  static constexpr int kMaxStrikes = 6;

  // `total` 0: no global budget (for lookups that cannot be guessed).
  FailureCounter(int perClient, int total, Clock::duration window)
      : perClient_(perClient), total_(total), window_(window) {}

  // Whether `key` is held back for now.
  bool blocked(const std::string& key, Clock::time_point now);
  void failed(const std::string& key, Clock::time_point now);
  // Drops every failure older than the window and every key left with nothing to remember.
  void prune(Clock::time_point now);

  std::size_t keys() const { return perKey_.size(); }

 private:
  struct Record {
    std::deque<Clock::time_point> times;  // failures within the window
    int strikes = 0;                      // times the client used up its failures
    Clock::time_point heldUntil{};
    Clock::time_point forgetAt{};  // when the strikes are forgiven
  };
  void forget(std::deque<Clock::time_point>& times, Clock::time_point now) const;
  // Forgets what has run out; true when nothing is left to remember.
  bool stale(Record& record, Clock::time_point now) const;

  int perClient_, total_;
  Clock::duration window_;
  std::unordered_map<std::string, Record> perKey_;
  std::deque<Clock::time_point> all_;
};

// Bytes of messages the relay holds at once: per account (every paired link belongs to the
// account that made its invite or asked for its computer) and across all links. A link holds
// at most one message at a time, so one account's links that stop reading pin at most its own
// share, and the links of every other account keep theirs.
class ByteBudget {
 public:
  ByteBudget(std::size_t limit, std::size_t perAccount) : limit_(limit), perAccount_(perAccount) {}

  enum class Refusal { none, account, total };
  // Holds `size` bytes of the budget until it goes; none, and the reason, when they do not fit.
  class Hold;
  std::unique_ptr<Hold> take(const std::string& account, std::size_t size, Refusal& refusal);
  std::size_t held() const { return books_->held; }
  std::size_t accounts() const { return books_->perAccount.size(); }

  struct Books {
    std::size_t held = 0;
    std::unordered_map<std::string, std::size_t> perAccount;  // only accounts holding bytes
  };

 private:
  std::size_t limit_, perAccount_;
  std::shared_ptr<Books> books_ = std::make_shared<Books>();
};

class ByteBudget::Hold {
 public:
  Hold(std::shared_ptr<Books> books, std::string account, std::size_t size)
      : books_(std::move(books)), account_(std::move(account)), size_(size) {}
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::shared_ptr<Books> books_;
  std::string account_;
  std::size_t size_;
};

// Letters and digits for codes and ids: each character is drawn from random bytes by
// rejection sampling, so that every character of the alphabet is equally likely (taking a
// byte modulo the alphabet's size favours the first characters).
std::string randomText(std::size_t length, std::string_view alphabet);

}  // namespace relayLimits
