/*
 * Keeps one join and its save time under two settings keys; age is judged only on reading, so load
 * leaves an expired invite stored.
 */
#include "app/PendingInvite.hpp"

#include <chrono>
#include <utility>

double PendingInvite::systemNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

PendingInvite::PendingInvite(SettingsStore& store, Clock now)
    : store_(&store), now_(std::move(now)) {}

void PendingInvite::save(const std::string& join) {
  const double now = now_();
  store_->set(kJoinKey, join);
  store_->set(kTimeKey, now);
}

std::optional<std::string> PendingInvite::load() const {
  auto join = store_->text(kJoinKey);
  if (!join) return std::nullopt;
  const double saved = store_->number(kTimeKey);
  // Saved at 1000, a join loads at 1599 but not at 1600; a clock set back makes it last longer.
  if (now_() - saved < kLifetime) return join;
  return std::nullopt;
}

void PendingInvite::clear() {
  store_->remove(kJoinKey);
  store_->remove(kTimeKey);
}
