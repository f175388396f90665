#include "app/AgentModel.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/Blocking.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/OneShot.hpp"
#include "base/Timers.hpp"
#include "platform/UserTexts.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"
#include "rfb/RfbError.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr const char* kNotACode =
    "That isn't a code: it has 9 digits, like 482 913 507. A link works too.";
constexpr const char* kWaiting = "Connected. Waiting for the person who invited you…";

// Who is asking, as the "paired" message tells it.
struct Pairing {
  std::string who, email, account, purpose;
};

Pairing readPairing(const json& paired) {
  Pairing p;
  p.who = jsonInput::text(paired, "viewer").value_or("Someone");
  p.email = jsonInput::text(paired, "email").value_or("");
  std::string provider = jsonInput::text(paired, "provider").value_or("");
  if (provider == "microsoft") provider = "Microsoft";
  if (provider == "google") provider = "Google";
  p.account = p.email.empty() ? "a Quillmarch account" : p.email + ", signed in with " + provider;
  p.purpose = jsonInput::text(paired, "purpose").value_or("");
  return p;
}

}  // namespace

std::shared_ptr<AgentModel> AgentModel::create(Deps deps) {
  std::shared_ptr<AgentModel> model(new AgentModel(std::move(deps)));
  // `canControl` starts as the trust state at start, read on the strand like every other call
  // of the platform.
  model->post([](AgentModel& m) {
    m.canControl_ = m.deps_.app.accessibilityTrusted(false);
    m.publish();
  });
  return model;
}

AgentModel::AgentModel(Deps deps)
    : deps_(std::move(deps)), strand_(asio::make_strand(deps_.executor)) {
  published_ = {step_, code_, canControl_, checkCode_};
}

AgentModel::~AgentModel() = default;

void AgentModel::post(std::function<void(AgentModel&)> action) {
  asio::post(strand_, [weak = weak_from_this(), action = std::move(action)] {
    if (auto self = weak.lock()) action(*self);
  });
}

void AgentModel::publish() {
  AgentSnapshot now{step_, code_, canControl_, checkCode_};
  if (now == published_) return;
  published_ = std::move(now);
  if (observer_) observer_(published_);
}

// Setting the step always tells the window, even to an equal step (as the original's published
// property does): the window then re-reads what it draws from elsewhere, such as the
// installation footer after a removal, which ends on the same code step.
void AgentModel::setStep(AgentStep step) {
  step_ = std::move(step);
  published_ = {step_, code_, canControl_, checkCode_};
  if (observer_) observer_(published_);
}

// Commands from the window.

void AgentModel::observe(std::function<void(const AgentSnapshot&)> onChange) {
  post([onChange = std::move(onChange)](AgentModel& m) {
    m.observer_ = onChange;
    m.published_ = {m.step_, m.code_, m.canControl_, m.checkCode_};
    if (m.observer_) m.observer_(m.published_);
  });
}

void AgentModel::start() {
  post([](AgentModel& m) {
    if (m.started_) return;
    m.started_ = true;
    const auto join = m.deps_.findInvite ? m.deps_.findInvite() : std::nullopt;
    if (join) {
      m.proceed(*join);
    } else {
      m.setStep(step::EnterCode{});
    }
  });
}

void AgentModel::setCode(const std::string& text) {
  post([text](AgentModel& m) {
    m.code_ = text;
    m.publish();
  });
}

void AgentModel::connectTyped() {
  post([](AgentModel& m) {
    if (const auto join = ShareRelay::joinQuery(m.code_)) {
      m.proceed(*join);
    } else {
      m.setStep(step::EnterCode{kNotACode});
    }
  });
}

void AgentModel::answer(bool allow) {
  post([allow](AgentModel& m) { m.deliverAnswer(allow); });
}

void AgentModel::askForControl() {
  post([](AgentModel& m) {
    m.deps_.app.accessibilityTrusted(true);
    // One watcher at a time: a newer one covers everything an older one would still see.
    if (m.watcher_) m.watcher_->cancel();
    auto task = std::make_shared<Task>();
    m.watcher_ = task;
    auto self = m.shared_from_this();
    asio::co_spawn(
        m.strand_, [self] { return self->watchAccessibility(); },
        asio::bind_cancellation_slot(task->signal.slot(), [self, task](const std::exception_ptr&) {
          if (self->watcher_ == task) self->watcher_.reset();
        }));
  });
}

void AgentModel::backToCode() {
  post([](AgentModel& m) {
    m.abandon();
    m.setStep(step::EnterCode{});
  });
}

void AgentModel::reopen() {
  post([](AgentModel& m) { m.deps_.app.reopen(); });
}

void AgentModel::stopSharing() {
  post([](AgentModel& m) { m.abandon(); });
}

void AgentModel::openScreenRecordingSettings() {
  post([](AgentModel& m) { m.deps_.app.openSettings("Privacy_ScreenCapture"); });
}

void AgentModel::shutdown(std::function<void()> settled) {
  post([settled = std::move(settled)](AgentModel& m) mutable {
    if (m.watcher_) m.watcher_->cancel();
    if (settled) m.settled_.push_back(std::move(settled));
    if (m.pendingAnswer_ && m.link_) {
      // The flow declines as if Decline had been pressed; its answer settles the shutdown.
      m.declining_ = true;
      m.deliverAnswer(false);
    } else {
      m.abandon();
    }
    m.settleIfQuiet();
  });
}

void AgentModel::settleIfQuiet() {
  if (answering_ > 0 || declining_) return;
  for (auto& settled : std::exchange(settled_, {})) settled();
}

// The flow on the strand.

void AgentModel::proceed(const std::string& join) {
  if (deps_.app.screenCaptureAllowed()) {
    if (deps_.clearPendingInvite) deps_.clearPendingInvite();
    connect(join);
    return;
  }
  if (deps_.savePendingInvite) deps_.savePendingInvite(join);
  deps_.app.requestScreenCapture();
  setStep(step::Permissions{join});
}

void AgentModel::connect(const std::string& join) {
  if (session_) abandon();  // one attempt at a time; the window offers no second one anyway
  setStep(step::Connecting{"Connecting to " + ShareRelay::siteHostName(deps_.site) + "…"});
  auto task = std::make_shared<Task>();
  session_ = task;
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self, task, join] { return self->attempt(task, join); },
      asio::bind_cancellation_slot(task->signal.slot(), [self, task](const std::exception_ptr&) {
        if (self->session_ == task) self->session_.reset();
      }));
}

void AgentModel::deliverAnswer(bool allow) {
  if (auto waiter = std::move(pendingAnswer_)) waiter->resume(allow);
}

// Cancels the attempt, closes its link and answers no: "Cancel", "Stop sharing" and the bar's
// stop. While the root installer runs, the link stays open until the outcome has gone out.
void AgentModel::abandon() {
  if (auto task = std::move(session_)) task->cancel();
  if (installCancel_) installCancel_->request_stop();
  if (auto link = std::move(link_);
      link && std::find(installing_.begin(), installing_.end(), link) == installing_.end()) {
    link->close();
  }
  deliverAnswer(false);
}

asio::awaitable<bool> AgentModel::waitForAnswer() {
  auto waiter = std::make_shared<OneShot<bool>>(strand_);
  pendingAnswer_ = waiter;
  co_return co_await waiter->wait();
}

void AgentModel::answerAndClose(const Link& link, json message) {
  ++answering_;
  declining_ = false;
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), link, message = std::move(message)]() -> asio::awaitable<void> {
        try {
          co_await link->send(message);
        } catch (...) {
        }
        link->close();
        --self->answering_;
        self->settleIfQuiet();
      },
      asio::detached);
}

void AgentModel::releaseLink(const Link& link) {
  if (link_ == link) link_.reset();
}

asio::awaitable<void> AgentModel::attempt(std::shared_ptr<Task> task, std::string join) {
  Link link;
  std::exception_ptr failure;
  // An attempt that fails has shared nothing, or installed nothing when it was asked to.
  auto nothingDone = step::Ended::Outcome::nothingShared;
  try {
    const std::string computerName = deps_.app.computerName();
    if (deps_.openLink) {
      link = co_await deps_.openLink(deps_.site, join, computerName, deps_.version);
    } else {
      link = co_await ShareRelay::connectAgent(deps_.site, join, computerName, deps_.version);
    }
    link_ = link;

    json paired;
    for (;;) {
      json message = co_await link->readMessage();
      const auto type = jsonInput::text(message, "type");
      if (type == "waiting") {
        setStep(step::Connecting{kWaiting});
      } else if (type == "paired") {
        paired = std::move(message);
        break;
      }
    }
    const Pairing pairing = readPairing(paired);

    co_await link->secureAsAgent(nullptr);
    // The number still matches on both screens, but a relay in the middle could have steered
    // it: worth a line when someone asks how a session was secured.
    checkCode_ = link->checkCode().value_or("");
    // Not a secret: it is on the screen to be read aloud, and the line lets a person compare
    // it later with what the helper saw.
    deps_.log("security check number shown: " + checkCode_);
    publish();

    if (pairing.purpose == "install") {
      nothingDone = step::Ended::Outcome::nothingInstalled;
      co_await install(task, link, pairing.who, pairing.email, pairing.account, computerName);
    } else {
      canControl_ = deps_.app.accessibilityTrusted(false);
      setStep(step::Ask{pairing.who, pairing.account});
      deps_.app.activateWithAttention();
      if (co_await waitForAnswer()) {
        const json allow = {{"type", "allow"}};
        co_await link->send(allow);
        co_await share(task, link, pairing.who, computerName);
      } else {
        answerAndClose(link, {{"type", "decline"}});
        releaseLink(link);
        setStep(step::Ended{texts::declined(pairing.who), step::Ended::Outcome::nothingShared});
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (link) {
    link->close();
    releaseLink(link);
  }
  // A cancelled attempt reports nothing: the step its canceller set stays.
  if (task->cancelled || isCancellation(failure)) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const ShareError& e) {
    setStep(step::EnterCode{e.description()});
  } catch (...) {
    setStep(step::Ended{"The connection was lost: " + describeError(failure), nothingDone});
  }
}

asio::awaitable<void> AgentModel::share(std::shared_ptr<Task> task, Link link, std::string who,
                                        std::string computerName) {
  auto screen = std::make_unique<MacScreen>(deps_.screen, deps_.input, deps_.modes, deps_.log,
                                            deps_.timing.screen);
  auto channel = link->channel();
  const auto activity = deps_.app.keepAwake("Screen shared with Quillmarch");

  std::exception_ptr startFailure;
  try {
    // No height limit, no viewport, no display wake: the session shows the screen as it is.
    const std::optional<int> maxHeight;
    const std::optional<AgentDisplay::Viewport> viewport;
    co_await screen->start(maxHeight, viewport, false);
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  } catch (...) {
    startFailure = std::current_exception();
  }
  if (startFailure) {
    screen->stop();
    if (task->cancelled || isCancellation(startFailure)) {
      link->close();
      releaseLink(link);
      co_return;
    }
    const std::string text = MacScreen::screenPermissionDenied(startFailure, deps_.screen)
                                 ? std::string(texts::enableRecording)
                                 : texts::captureFailed(describeError(startFailure));
    co_await RfbServer::reject(*channel, text);
    link->close();
    releaseLink(link);
    if (task->cancelled) co_return;
    setStep(step::Ended{text, step::Ended::Outcome::nothingShared});
    co_return;
  }

  RfbServer server(*channel, *screen, *screen, computerName, deps_.timing.rfb);
  // The bar's stop does what the window's "Stop sharing" does, for this session only: a bar
  // left over from an earlier session must not end a later one.
  std::weak_ptr<AgentModel> weakModel = weak_from_this();
  std::weak_ptr<Task> weakTask = task;
  const auto stopThisSession = [strand = strand_, weakModel, weakTask] {
    asio::post(strand, [weakModel, weakTask] {
      const auto model = weakModel.lock();
      const auto current = weakTask.lock();
      if (model && current && model->session_ == current) model->abandon();
    });
  };
  bar_ = deps_.app.showSharingBar(who, stopThisSession);
  // The desktop's own stop control (Wayland desktops show one while they are shared) ends
  // the session as the bar's does.
  screen->onDesktopEnded(stopThisSession);
  setStep(step::Sharing{who});
  deps_.app.minimizeWindow();

  std::string closing;
  try {
    co_await server.run();
    closing = who + " ended the session.";
  } catch (...) {
    closing = "The connection was lost: " + describeError(std::current_exception());
  }
  if (task->cancelled) closing = "You stopped sharing.";

  screen->releaseEverything();
  screen->stop();
  link->close();
  releaseLink(link);
  bar_.reset();
  deps_.app.restoreWindow();
  setStep(step::Ended{closing + std::string(texts::nothingShared)});
}

asio::awaitable<void> AgentModel::watchAccessibility() {
  for (int check = 0; check < deps_.timing.accessibilityChecks; ++check) {
    co_await async::sleepFor(deps_.timing.accessibilityInterval);
    if (deps_.app.accessibilityTrusted(false)) {
      canControl_ = true;
      publish();
      co_return;
    }
  }
}
