// The install offer of the interactive flow, and the window's two maintenance
// actions for an existing installation.
#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "app/AgentModel.hpp"
#include "app/Blocking.hpp"
#include "base/Errors.hpp"
#include "base/Timers.hpp"
#include "platform/UserTexts.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr const char* kNoDetails =
    "Quillmarch didn't send the details for installing. Ask for a new invite.";
constexpr std::string_view kPromptCancelled =
    "The administrator password prompt was cancelled, so nothing was installed.";

// Runs an administrator-run action and turns an exception of its own into its message, like
// any other failure of it.
template <typename Action>
auto elevated(Action action) {
  return [action = std::move(action)]() mutable -> std::optional<std::string> {
    try {
      return action();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
}

}  // namespace

// The three administrator-run calls block until the password prompt is answered and the root
// process has exited. They run on `blocking_` while the strand stays free, so the window keeps
// painting (a deliberate departure from running them on the main thread); the steps and
// messages are the same as if the strand had waited. The one difference a person can notice:
// "Cancel" can be pressed while the prompt is up. That takes the prompt back while it still
// waits for the password, and the attempt ends as a cancelled attempt does. A root installer
// that already runs cannot be stopped: its outcome is waited for, and an install that
// succeeded is shown as installed. The link stays open until the viewer has been told the
// outcome, so an install is never left half-reported.
asio::awaitable<void> AgentModel::install(std::shared_ptr<Task> task, Link link, std::string who,
                                          std::string email, std::string account,
                                          std::string computerName) {
  // The viewer has 30 seconds to send its offer; the watchdog closes the link (1000), which
  // ends the pending read.
  std::weak_ptr<RelayLink> watched = link;
  async::Watchdog watchdog(strand_, deps_.timing.installOfferWait, [watched] {
    if (const auto l = watched.lock()) l->close();
  });
  std::optional<Unattended::Verifier> offer;
  try {
    while (!offer) {
      const json message = co_await link->readMessage();
      offer = Unattended::readInstallOffer(message);
    }
  } catch (...) {
    watchdog.disarm();
    if (task->cancelled || isCancellation(std::current_exception())) throw;
    throw ShareError(kNoDetails);
  }
  watchdog.disarm();

  if (email.empty()) {
    throw ShareError(ShareRelay::siteHostName(deps_.site) +
                     " didn't say which account is asking, so nothing was installed.");
  }
  canControl_ = deps_.app.accessibilityTrusted(false);
  setStep(step::Install{who, account, deps_.files.installedFor()});
  deps_.app.activateWithAttention();

  if (!co_await waitForAnswer()) {
    answerAndClose(link, {{"type", "decline"}});
    releaseLink(link);
    setStep(step::Ended{texts::installDeclined(who), step::Ended::Outcome::nothingInstalled});
    co_return;
  }

  setStep(step::Connecting{std::string(texts::installing)});
  InstalledAgentConfig config = Unattended::newConfig(*offer, email, who);
  // An application pointed at another relay (QUILLMARCH_SITE) installs a daemon that uses the
  // same one; with the built-in site the field stays empty, as the daemon expects.
  if (deps_.site != ShareRelay::defaultSite()) config.site = deps_.site;
  installing_.push_back(link);
  const std::stop_source cancel;
  installCancel_ = cancel;
  // Named rather than built in the call: GCC 12 destroys such temporaries twice.
  const asio::any_io_executor pool = blocking_.get_executor();
  auto run = elevated([&elevation = deps_.elevation, config, token = cancel.get_token()] {
    return elevation.installElevated(config, token);
  });
  const auto failure = co_await app::runBlocking(pool, std::move(run));
  installing_.erase(std::find(installing_.begin(), installing_.end(), link));
  if (installCancel_ == cancel) installCancel_.reset();

  if (failure) {
    answerAndClose(link, {{"type", "install-failed"}, {"reason", *failure}});
  } else {
    answerAndClose(link, {{"type", "installed"},
                          {"id", config.hostId},
                          {"name", computerName},
                          {"os", texts::installedOs},
                          {"static", config.staticPub}});
  }
  releaseLink(link);
  // After "Cancel" a failed or taken-back install has nothing to add to the code step; one that
  // had already started as root and finished is shown, so the person knows it is installed.
  if (task->cancelled && failure) co_return;
  if (failure) {
    // The cancelled prompt's sentence already says that nothing was installed.
    setStep(
        step::Ended{*failure == kPromptCancelled ? *failure : "Nothing was installed: " + *failure,
                    step::Ended::Outcome::nothingInstalled});
  } else {
    setStep(step::Installed{texts::installedReach(who)});
  }
}

void AgentModel::updateInstalled() {
  post([](AgentModel& m) {
    if (m.maintaining_) return;  // its prompt is still up
    const int choice = m.deps_.app.alert(
        "Update the installed agent?",
        "Any active remote session will disconnect. Your saved connection will still work.",
        {"Update", "Cancel"});
    if (choice != 0) return;
    m.maintaining_ = true;
    asio::co_spawn(
        m.strand_, [self = m.shared_from_this()] { return self->maintain(true); }, asio::detached);
  });
}

void AgentModel::removeInstalled() {
  post([](AgentModel& m) {
    if (m.maintaining_) return;
    m.maintaining_ = true;
    asio::co_spawn(
        m.strand_, [self = m.shared_from_this()] { return self->maintain(false); }, asio::detached);
  });
}

asio::awaitable<void> AgentModel::maintain(bool update) {
  Elevation& elevation = deps_.elevation;
  const asio::any_io_executor pool = blocking_.get_executor();
  auto run = elevated([&elevation, update] {
    return update ? elevation.updateElevated() : elevation.uninstallElevated();
  });
  const auto failure = co_await app::runBlocking(pool, std::move(run));
  maintaining_ = false;
  if (update && failure) {
    setStep(step::EnterCode{"The agent wasn't updated: " + *failure});
  } else if (update) {
    setStep(step::Installed{"The installed agent was updated. You can reconnect from Quillmarch."});
  } else if (failure) {
    setStep(step::EnterCode{"Unattended access wasn't removed: " + *failure});
  } else {
    setStep(step::EnterCode{});
  }
}
