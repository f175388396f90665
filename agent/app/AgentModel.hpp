#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/AgentCommands.hpp"
#include "app/AgentStep.hpp"
#include "app/AppPlatform.hpp"
#include "platform/DisplayModes.hpp"
#include "platform/InputPlatform.hpp"
#include "platform/Log.hpp"
#include "platform/ScreenPlatform.hpp"
#include "rfb/RfbServer.hpp"
#include "screen/MacScreen.hpp"
#include "unattended/InstalledAgentFiles.hpp"

class RelayLink;
template <typename T>
class OneShot;

// The waits of the interactive flow, shortened by tests.
struct AgentModelTiming {
  std::chrono::steady_clock::duration installOfferWait = std::chrono::seconds(30);
  int accessibilityChecks = 60;
  std::chrono::steady_clock::duration accessibilityInterval = std::chrono::seconds(1);
  MacScreenTiming screen;  // starting the capture of a session
  RfbServerTiming rfb;     // pacing of a session's updates
};

// Opens the agent's relay link: ShareRelay::connectAgent, unless a test plays the relay.
using AgentLinkOpener = std::function<boost::asio::awaitable<std::shared_ptr<RelayLink>>(
    std::string site, std::string join, std::string computerName, std::string version)>;

// What the model is made from. The references must outlive the model.
struct AgentModelDeps {
  boost::asio::any_io_executor executor;  // the model runs on a strand of it
  AppPlatform& app;
  Elevation& elevation;
  platform::ScreenPlatform& screen;  // for each session's MacScreen
  platform::InputPlatform& input;
  platform::DisplayModes& modes;
  platform::LogLine log;
  std::string site;     // the service site
  std::string version;  // what connectAgent sends
  std::function<std::optional<std::string>()> findInvite;
  std::function<void(const std::string&)> savePendingInvite;
  std::function<void()> clearPendingInvite;
  InstalledAgentFiles files;
  AgentModelTiming timing = {};
  AgentLinkOpener openLink = {};  // empty: ShareRelay::connectAgent
};

// The state machine of the interactive application: the code entry, the
// attempt with its relay link, the consent question, the one-off session and the install
// offer, and the maintenance actions of an installed agent. One per process, made with
// `create`. Its state lives on one strand, which plays the part of a main thread;
// every command posts onto it, and `observe`'s callback is called on it. Blocking system
// calls (the administrator-run installer actions) run on a thread of their own so the strand,
// and with it the window, stays responsive.
class AgentModel final : public AgentCommands, public std::enable_shared_from_this<AgentModel> {
 public:
  using Deps = AgentModelDeps;
  using Timing = AgentModelTiming;

  static std::shared_ptr<AgentModel> create(Deps deps);
  ~AgentModel() override;

  void observe(std::function<void(const AgentSnapshot&)> onChange) override;
  void start() override;
  void setCode(const std::string& text) override;
  void connectTyped() override;
  void answer(bool allow) override;
  void askForControl() override;
  void backToCode() override;
  void reopen() override;
  void stopSharing() override;
  void updateInstalled() override;
  void removeInstalled() override;
  void openScreenRecordingSettings() override;

  // Ends the attempt or session and the Accessibility watcher, as quitting the application
  // does; the window calls it when it closes. A question still waiting for the person is
  // answered no, as Decline does, so the viewer hears a decline rather than a lost link.
  // `settled` (if any) runs on the model's strand once every answer has gone out. Safe from any
  // thread.
  void shutdown(std::function<void()> settled = {});

 private:
  // One cancellable task: the attempt, or the Accessibility watcher. `cancelled` is set with
  // the signal, so the task can tell a cancellation from a failure that came at the same time.
  struct Task {
    boost::asio::cancellation_signal signal;
    bool cancelled = false;
    void cancel() {
      cancelled = true;
      signal.emit(boost::asio::cancellation_type::terminal);
    }
  };
  using Link = std::shared_ptr<RelayLink>;

  explicit AgentModel(Deps deps);

  // All of these run on the strand.
  void post(std::function<void(AgentModel&)> action);
  void publish();
  void setStep(AgentStep step);
  void proceed(const std::string& join);
  void connect(const std::string& join);
  void deliverAnswer(bool allow);
  void abandon();
  boost::asio::awaitable<bool> waitForAnswer();
  // Sends one answer to the viewer and closes the link after it, in a task of its own, so
  // that neither a failed send nor a cancelled attempt can keep the link open or the answer
  // back. A failure to send is ignored.
  void answerAndClose(const Link& link, nlohmann::json message);
  void releaseLink(const Link& link);
  // Runs the `shutdown` callbacks once no answer is on its way any more.
  void settleIfQuiet();

  // The attempt (from opening the link to its outcome), the one-off session and the install
  // offer.
  boost::asio::awaitable<void> attempt(std::shared_ptr<Task> task, std::string join);
  boost::asio::awaitable<void> share(std::shared_ptr<Task> task, Link link, std::string who,
                                     std::string computerName);
  boost::asio::awaitable<void> install(std::shared_ptr<Task> task, Link link, std::string who,
                                       std::string email, std::string account,
                                       std::string computerName);
  boost::asio::awaitable<void> watchAccessibility();
  boost::asio::awaitable<void> maintain(bool update);

  Deps deps_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::function<void(const AgentSnapshot&)> observer_;
  AgentSnapshot published_;

  // What the window shows, and the attempt behind it.
  AgentStep step_ = step::Connecting{"Starting…"};
  std::string code_;
  bool canControl_ = false;
  std::string checkCode_;
  Link link_;
  std::shared_ptr<Task> session_;
  std::shared_ptr<OneShot<bool>> pendingAnswer_;
  std::shared_ptr<void> bar_;
  bool started_ = false;

  std::shared_ptr<Task> watcher_;  // the Accessibility watcher
  // The links whose root installer runs on `blocking_`: each stays open for its outcome
  // message even when its attempt is abandoned meanwhile.
  std::vector<Link> installing_;
  // Takes back the password prompt of the install under way, when "Cancel" is pressed.
  std::optional<std::stop_source> installCancel_;
  bool maintaining_ = false;  // an update or removal is waiting for its root process

  // Answers on their way to a viewer, the decline that closing the window asked the flow for,
  // and who waits for them to have gone out.
  int answering_ = 0;
  bool declining_ = false;
  std::vector<std::function<void()>> settled_;

  // Last, so that it is joined first when the model goes.
  boost::asio::thread_pool blocking_{1};
};
