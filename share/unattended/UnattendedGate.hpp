#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "display/AgentDisplay.hpp"
#include "unattended/InstalledAgentConfig.hpp"

class RelayLink;

// The gate every viewer passes before an unattended session: only the owner's account, only
// with the right password (proved, never sent), and five wrong passwords within 15 minutes
// lock everyone out for 15 minutes; challenges that are out and unanswered count against the
// five, and no answer is weighed while the computer is locked. One per daemon, shared by all
// concurrent sessions; the lock guards only the failure record and is never held across a send or a
// wait.
class UnattendedGate {
 public:
  // Lockouts are measured on the monotonic clock: setting the system clock forward or back
  // must neither end one early nor make one last for ever.
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Result {
    bool allowed = false;
    std::string who;
    std::string email;
    std::string action;  // "screen" or "uninstall" when allowed
    std::string reason;  // the refusal when refused
    std::string uninstallMac;
    std::optional<int> maxHeight;
    std::optional<AgentDisplay::Viewport> viewport;
  };

  explicit UnattendedGate(InstalledAgentConfig config, Now now = Clock::now);

  // Runs the exchange on a secured, paired link. Never fails: every problem is a refusal.
  boost::asio::awaitable<Result> check(std::shared_ptr<RelayLink> link, nlohmann::json paired);

  // How long a viewer has to answer the challenge (60 s).
  void setAnswerTimeout(std::chrono::steady_clock::duration timeout) { answerTimeout_ = timeout; }

 private:
  void recordFailure();
  void pruneFailures(Clock::time_point t);  // under lock_
  bool takeChallenge();
  void returnChallenge();
  bool locked();

  const InstalledAgentConfig config_;
  const Now now_;
  std::chrono::steady_clock::duration answerTimeout_ = std::chrono::seconds(60);
  std::mutex lock_;
  std::vector<Clock::time_point> failures_;
  int outstanding_ = 0;  // challenges sent and not yet weighed
  Clock::time_point lockedUntil_ = Clock::time_point::min();
};
