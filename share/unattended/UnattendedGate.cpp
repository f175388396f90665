#include "unattended/UnattendedGate.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/Secret.hpp"
#include "base/Timers.hpp"
#include "relay/RelayLink.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

const std::chrono::duration<double> kLockout(Unattended::lockout);
constexpr const char* kLockedOut = "Too many wrong passwords. Try again in 15 minutes.";

std::string lowercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string textOf(const json& message, const char* key) {
  return jsonInput::text(message, key).value_or("");
}

std::optional<long long> integerOf(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

}  // namespace

UnattendedGate::UnattendedGate(InstalledAgentConfig config, Now now)
    : config_(std::move(config)), now_(std::move(now)) {}

void UnattendedGate::recordFailure() {
  std::lock_guard guard(lock_);
  const auto t = now_();
  pruneFailures(t);
  failures_.push_back(t);
  if (static_cast<int>(failures_.size()) >= Unattended::maxFailures) {
    lockedUntil_ = t + std::chrono::duration_cast<Clock::duration>(kLockout);
    failures_.clear();
  }
}

void UnattendedGate::pruneFailures(Clock::time_point t) {
  std::erase_if(failures_, [&](Clock::time_point d) { return t - d > kLockout; });
}

bool UnattendedGate::takeChallenge() {
  std::lock_guard guard(lock_);
  const auto t = now_();
  if (t < lockedUntil_) return false;
  // Every challenge that is out and unanswered may still become a wrong password, so it counts
  // against the limit already: a viewer cannot collect many challenges first and then answer
  // them all.
  pruneFailures(t);
  if (static_cast<int>(failures_.size()) + outstanding_ >= Unattended::maxFailures) return false;
  ++outstanding_;
  return true;
}

void UnattendedGate::returnChallenge() {
  std::lock_guard guard(lock_);
  --outstanding_;
}

bool UnattendedGate::locked() {
  std::lock_guard guard(lock_);
  return now_() < lockedUntil_;
}

asio::awaitable<UnattendedGate::Result> UnattendedGate::check(std::shared_ptr<RelayLink> link,
                                                              json paired) {
  Result result;
  result.who = textOf(paired, "viewer");
  result.email = textOf(paired, "email");

  auto refuse = [&](std::string reason) {
    Result refused;
    refused.who = result.who;
    refused.email = result.email;
    refused.reason = std::move(reason);
    return refused;
  };
  // `deny`: tell the viewer why, ignoring a failure to send.
  auto deny = [&](std::string reason) -> asio::awaitable<Result> {
    json denied = {{"type", "denied"}, {"reason", reason}};
    try {
      co_await link->send(denied);
    } catch (const std::exception&) {
    }
    co_return refuse(std::move(reason));
  };

  if (result.email.empty() || lowercase(config_.owner) != lowercase(result.email)) {
    std::string reason = "This computer only accepts the Quillmarch account that set it up";
    if (!config_.ownerName.empty()) reason += " (" + config_.ownerName + ")";
    reason += ".";
    co_return co_await deny(std::move(reason));
  }
  if (!takeChallenge()) co_return co_await deny(kLockedOut);
  // The challenge stays counted until its answer has been weighed, whichever way this ends.
  struct Outstanding {
    UnattendedGate& gate;
    ~Outstanding() { gate.returnChallenge(); }
  } outstanding{*this};

  const std::string agentNonce = Unattended::newNonce();
  json challenge = {{"type", "challenge"},
                    {"salt", config_.salt},
                    {"iterations", config_.iterations},
                    {"nonce", agentNonce}};
  try {
    co_await link->send(challenge);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return refuse("The connection ended.");
  }

  // The answer watchdog closes the link; it is disarmed as soon as the answer came, so it can
  // never close a link that is in use.
  // The executor is fetched on its own: GCC 12 destroys the temporaries of a full expression
  // that holds a co_await twice, and the callback below converts into one.
  const auto executor = co_await asio::this_coro::executor;
  async::Watchdog watchdog(executor, answerTimeout_, [weak = std::weak_ptr<RelayLink>(link)] {
    if (auto l = weak.lock()) l->close();
  });
  std::optional<json> answer;
  try {
    answer = co_await link->readMessage();
  } catch (const std::exception&) {
  }
  watchdog.disarm();
  if (!answer) {
    link->close();
    co_return refuse("No answer to the password check.");
  }

  auto decoded = base64::decode(config_.key).value_or(std::vector<std::uint8_t>{});
  const SecretBytes key(decoded);
  secret::wipe(decoded.data(), decoded.size());
  const std::string viewerNonce = textOf(*answer, "nonce");
  std::optional<std::string> mac;
  if (auto it = answer->find("mac"); it != answer->end() && it->is_string())
    mac = it->get<std::string>();
  // A lockout that began while this answer was on its way (other viewers' wrong answers)
  // applies to it too: it is not weighed at all.
  if (locked()) co_return co_await deny(kLockedOut);
  const bool accepted = textOf(*answer, "type") == "proof" && viewerNonce.size() >= 16 &&
                        viewerNonce.size() <= 64 &&
                        Unattended::checkProof(key, "viewer", agentNonce, viewerNonce, mac);
  if (!accepted) {
    recordFailure();
    co_return co_await deny("Wrong password for this computer.");
  }
  {
    std::lock_guard guard(lock_);
    failures_.clear();
  }
  const std::string agentProof = Unattended::proof(key, "agent", agentNonce, viewerNonce);

  result.allowed = true;
  if (textOf(*answer, "action") == "uninstall") {
    result.action = "uninstall";
    result.uninstallMac = agentProof;
    co_return result;
  }
  result.action = "screen";
  json allow = {{"type", "allow"}, {"mac", agentProof}};
  try {
    co_await link->send(allow);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
  }
  result.maxHeight = AgentDisplay::validHeight(integerOf(*answer, "maxHeight"));
  const auto width = integerOf(*answer, "viewportWidth"),
             height = integerOf(*answer, "viewportHeight");
  if (width && height && *width >= INT32_MIN && *width <= INT32_MAX && *height >= INT32_MIN &&
      *height <= INT32_MAX) {
    result.viewport =
        AgentDisplay::Viewport::make(static_cast<int>(*width), static_cast<int>(*height));
  }
  co_return result;
}
