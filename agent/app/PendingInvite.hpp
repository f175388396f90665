#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/SettingsStore.hpp"

// An invite remembered across the restart that granting screen recording forces: saved with
// the time it was saved, found again by the new instance's start-up search, and ignored once
// it is 600 seconds old. A view over a settings store it does not own; same thread rules as
// the store.
class PendingInvite {
 public:
  // Seconds since 1 January 1970 (UTC), fractions included.
  using Clock = std::function<double()>;

  static constexpr const char* kJoinKey = "pendingInvite";
  static constexpr const char* kTimeKey = "pendingInviteTime";
  static constexpr double kLifetime = 600;

  static double systemNow();

  explicit PendingInvite(SettingsStore& store, Clock now = systemNow);

  // Stores the join (a `joinQuery` result) and the current time.
  void save(const std::string& join);

  // The join while it is younger than 600 seconds, else none. A missing time reads as 0, so
  // a join without one is always too old. Removes nothing.
  std::optional<std::string> load() const;

  // Forgets the invite (both keys), once screen recording is allowed.
  void clear();

 private:
  SettingsStore* store_;
  Clock now_;
};
