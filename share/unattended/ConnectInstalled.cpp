// The viewer's side of an unattended connection.
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>
#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"

#include "base/Secret.hpp"
#include "base/Timers.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace Unattended {
namespace {

constexpr const char* kNoProof =
    "The computer couldn't prove it is the one you set up. Nothing was shared.";

// A message whose type can't be read gives the empty string, which equals no type compared below:
// the waiting loops skip it, and the final answer is refused as unexpected.
std::string typeOf(const json& message) { return jsonInput::text(message, "type").value_or(""); }

// Builds the error for the caller to throw. The other side's reason is used word for word; one
// that is missing, not text or empty falls back to a general sentence.
ShareError denial(const json& message) {
  auto it = message.find("reason");
  if (it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return ShareError(it->get<std::string>());
  }
  return ShareError("The computer refused the connection.");
}

// Steps after the link exists: pairing, handshake, challenge and answer.
asio::awaitable<void> exchange(RelayLink& link, const std::string& hostId,
                               const SecretString& password, const std::string& action,
                               std::optional<int> maxHeight,
                               std::optional<AgentDisplay::Viewport> viewport,
                               std::chrono::steady_clock::duration challengeTimeout) {
  while (typeOf(co_await link.readMessage()) != "paired") {
  }
  co_await link.secureAsViewer(hostId);

  // A computer that answered the handshake and then falls silent must not hold the viewer for
  // ever: it gets as long to ask as the gate gives the viewer to answer.
  json challenge;
  {
    // The executor is fetched on its own: GCC 12 destroys the temporaries of a full expression
    // that holds a co_await twice, and the callback below converts into one.
    const auto executor = co_await asio::this_coro::executor;
    // The callback holds the link weakly, so a waiting timer doesn't keep it alive. Closing the
    // link is what ends a pending read, which then throws into the catch below.
    async::Watchdog watchdog(executor, challengeTimeout, [weak = link.weak_from_this()] {
      if (auto l = weak.lock()) l->close();
    });
    try {
      // Messages of other types are skipped without restarting the watchdog, so the limit covers
      // the whole wait and not each message.
      for (;;) {
        challenge = co_await link.readMessage();
        const std::string type = typeOf(challenge);
        if (type == "denied") throw denial(challenge);
        if (type == "challenge") break;
      }
    } catch (const ShareError&) {
      // Once the watchdog has fired, the read's own error only reflects our closing the link, so
      // it is replaced. A denial that came in time passes through unchanged.
      if (watchdog.fired()) {
        throw ShareError(
            "The Quillmarch Agent stopped responding. The computer may be asleep or disconnected.",
            true);
      }
      throw;
    }
  }
  const auto salt = challenge.contains("salt") && challenge["salt"].is_string()
                        ? base64::decode(challenge["salt"].get_ref<const std::string&>())
                        : std::nullopt;
  const auto iterations = challenge.find("iterations");
  const auto nonce = challenge.find("nonce");
  // The types are tested before the values are read. The iteration count comes from the other
  // side: the lower bound refuses a cheap derivation, the upper one limits the work done here and
  // keeps the cast to 32 bits exact. So 9999 is refused and 10000 accepted.
  if (!salt || iterations == challenge.end() || !iterations->is_number_integer() ||
      iterations->get<long long>() < 10000 || iterations->get<long long>() > 10000000 ||
      nonce == challenge.end() || !nonce->is_string() ||
      nonce->get_ref<const std::string&>().size() < 16 ||
      nonce->get_ref<const std::string&>().size() > 64) {
    throw ShareError("The computer's question couldn't be read.");
  }
  const std::string agentNonce = nonce->get<std::string>();
  auto derived =
      deriveKey(password.view(), *salt, static_cast<std::uint32_t>(iterations->get<long long>()));
  const SecretBytes key(derived);
  // Wiping must come after `key` is built from these bytes; `key` then serves both our proof and
  // the check of the agent's.
  secret::wipe(derived.data(), derived.size());
  // Both nonces enter both proofs, so a proof recorded in another connection doesn't fit this one.
  // The role words keep the viewer's proof from being returned as the agent's.
  const std::string viewerNonce = newNonce();
  json proofMessage = {{"type", "proof"},
                       {"nonce", viewerNonce},
                       {"action", action},
                       {"mac", proof(key, "viewer", agentNonce, viewerNonce)}};
  if (action == "screen") {
    // A height that `validHeight` doesn't accept is left out of the message, and the connection
    // goes on without it.
    if (const auto height = AgentDisplay::validHeight(
            maxHeight ? std::optional<long long>(*maxHeight) : std::nullopt)) {
      proofMessage["maxHeight"] = *height;
    }
    if (viewport) {
      proofMessage["viewportWidth"] = viewport->width;
      proofMessage["viewportHeight"] = viewport->height;
    }
  }
  co_await link.send(proofMessage);
  const json answer = co_await link.readMessage();
  const std::string type = typeOf(answer);
  // Either success counts only with the agent's proof over the same nonces. A denial needs none,
  // as it ends the attempt anyway.
  if (type == "allow" || type == "uninstalled") {
    std::optional<std::string> mac;
    if (auto it = answer.find("mac"); it != answer.end() && it->is_string())
      mac = it->get<std::string>();
    if (!checkProof(key, "agent", agentNonce, viewerNonce, mac)) throw ShareError(kNoProof);
  } else if (type == "denied") {
    throw denial(answer);
  } else {
    throw ShareError("The computer answered something unexpected.");
  }
}

}  // namespace

// Returns the link only after the handshake and both proofs. The parameters are taken by value
// because the coroutine outlives the caller's temporaries once it suspends.
asio::awaitable<std::shared_ptr<RelayLink>> connectInstalled(
    std::string site, std::string deviceToken, std::string hostId, std::string password,
    std::string viewerName, std::string action, std::optional<int> maxHeight,
    std::optional<AgentDisplay::Viewport> viewport,
    std::chrono::steady_clock::duration challengeTimeout) {
  const SecretString secretPassword(std::move(password));
  if (!isHostId(hostId)) {
    throw ShareError("This saved computer has no valid computer ID. Remove it and add it again.");
  }
  ShareRelay::QueryItems query = {{"id", hostId}, {"name", viewerName}};
  std::optional<HttpHeader> header = HttpHeader{"Authorization", "Bearer " + deviceToken};
  ShareRelay::Explanation explain = [](int status) -> std::optional<ShareError> {
    if (status == 404) {
      return ShareError(
          "This computer isn't online right now: it's off or asleep, has no internet, or its Quillmarch Agent isn't running.",
          true);
    }
    return std::nullopt;
  };
  auto link = co_await ShareRelay::connect(std::move(site), "/api/share/connect", std::move(query),
                                           "Quillmarch", std::move(header), std::move(explain));
  // From here a cancelled or failed attempt closes its link as a normal closure.
  link->setCancelCloseCode(CloseCode::normal);
  // A catch block can't contain co_await, so the failure is kept and handled after it.
  std::exception_ptr failure;
  try {
    co_await exchange(*link, hostId, secretPassword, action, maxHeight, viewport, challengeTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  // Asked even when the exchange succeeded: a cancellation arriving at its very end still closes
  // the link.
  const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
  if (failure || cancelled) {
    link->close();
    // Cancellation wins over any other failure. With no failure stored, `cancelled` is true here,
    // so `isCancellation` isn't called with an empty pointer.
    if (cancelled || isCancellation(failure)) throw Cancelled();
    std::rethrow_exception(failure);
  }
  co_return link;
}

}  // namespace Unattended
