/*
 * Turns client addresses into keys, counts connections, failures and held bytes against those keys
 * or accounts, and draws random text. Connections and bytes follow one pattern: take checks the
 * limits, books the use and returns an owning object whose destructor undoes the booking. Failures
 * work by time instead: failed records them, blocked reads them, and both drop expired state for
 * the key they touch, while prune sweeps the keys nobody asks about again.
 */
#include "RelayLimits.hpp"

#include <boost/asio/ip/address.hpp>

#include "e2e/Crypto.hpp"

namespace relayLimits {

std::string clientKey(const std::string& address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (parsed.is_v4()) return parsed.to_string();
  const auto v6 = parsed.to_v6();
  // Must come before the masking below: a mapped address keeps its IPv4 part in the last four
  // bytes, so zeroing them would put every such client under one key.
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::take(const std::string& key,
                                                             Refusal& refusal) {
  // Checked before perKey_[key], which inserts, so a refusal for the total leaves no entry behind.
  if (open_ >= total_) {
    refusal = Refusal::tooManyInTotal;
    return nullptr;
  }
  auto& count = perKey_[key];
  if (count >= perClient_) {
    refusal = Refusal::tooManyFromClient;
    return nullptr;
  }
  ++count;
  ++open_;
  refusal = Refusal::none;
  return std::make_unique<Slot>(shared_from_this(), key);
}

void ConnectionTable::release(const std::string& key) {
  --open_;
  const auto it = perKey_.find(key);
  if (it != perKey_.end() && --it->second == 0) perKey_.erase(it);
}

void FailureCounter::forget(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && times.front() + window_ <= now) times.pop_front();
}

// Strikes and hold-backs keep a record alive even when its failures have all expired.
bool FailureCounter::stale(Record& record, Clock::time_point now) const {
  forget(record.times, now);
  if (record.strikes > 0 && record.forgetAt <= now) record.strikes = 0;
  return record.times.empty() && record.strikes == 0 && record.heldUntil <= now;
}

bool FailureCounter::blocked(const std::string& key, Clock::time_point now) {
  const auto it = perKey_.find(key);
  if (it == perKey_.end()) return false;
  Record& record = it->second;
  if (stale(record, now)) {
    perKey_.erase(it);
    return false;
  }
  if (record.heldUntil > now) return true;
  // A client whose hold has ended has no failures listed, since failed() clears them, so the
  // global budget does not stop it until it fails again.
  if (total_ <= 0 || record.times.empty()) return false;
  forget(all_, now);
  return static_cast<int>(all_.size()) >= total_;
}

void FailureCounter::failed(const std::string& key, Clock::time_point now) {
  Record& record = perKey_[key];
  stale(record, now);
  record.times.push_back(now);
  if (total_ > 0) {
    all_.push_back(now);
    // Only the newest `total_` failures can ever matter to the decision.
    if (static_cast<int>(all_.size()) > total_) all_.pop_front();
  }
  if (static_cast<int>(record.times.size()) < perClient_) return;
  record.strikes = std::min(record.strikes + 1, kMaxStrikes);
  // Doubles per strike: the first holds for 1 window, the third for 4, the sixth and later for 32.
  // After a third strike the strikes are forgiven 8 windows from now.
  const auto hold = window_ * (1 << (record.strikes - 1));
  record.heldUntil = now + hold;
  record.forgetAt = record.heldUntil + hold;
  record.times.clear();
}

void FailureCounter::prune(Clock::time_point now) {
  forget(all_, now);
  for (auto it = perKey_.begin(); it != perKey_.end();) {
    it = stale(it->second, now) ? perKey_.erase(it) : std::next(it);
  }
}

std::unique_ptr<ByteBudget::Hold> ByteBudget::take(const std::string& account, std::size_t size,
                                                   Refusal& refusal) {
  Books& books = *books_;
  const auto it = books.perAccount.find(account);
  const std::size_t ofAccount = it == books.perAccount.end() ? 0 : it->second;
  // Compares with the room left rather than adding, which could overflow; min keeps the
  // subtraction from wrapping. With a share of 100 and 70 held, 30 fits and 31 is refused.
  if (size > perAccount_ - std::min(perAccount_, ofAccount)) {
    refusal = Refusal::account;
    return nullptr;
  }
  if (size > limit_ - std::min(limit_, books.held)) {
    refusal = Refusal::total;
    return nullptr;
  }
  refusal = Refusal::none;
  books.held += size;
  books.perAccount[account] += size;
  return std::make_unique<Hold>(books_, account, size);
}

// Shares ownership of the books, so it may outlive the ByteBudget.
ByteBudget::Hold::~Hold() {
  books_->held -= size_;
  const auto it = books_->perAccount.find(account_);
  if (it != books_->perAccount.end() && (it->second -= size_) == 0) books_->perAccount.erase(it);
}

std::string randomText(std::size_t length, std::string_view alphabet) {
  // The largest multiple of the alphabet's size that fits in a byte: bytes at or above it are
  // thrown away, so the rest map onto the alphabet evenly.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  while (out.size() < length) {
    // Eight spare bytes make up for rejected ones, so a second round is seldom needed. With 62
    // characters the limit is 248, and bytes 248 to 255 are skipped. The alphabet must hold 1 to
    // 256 characters.
    for (std::uint8_t b : crypto::randomBytes(length - out.size() + 8)) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace relayLimits
