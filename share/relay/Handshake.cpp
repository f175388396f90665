// The encryption handshake on a freshly paired relay link: one clear hello each way, then
// both ends derive the same session keys.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "e2e/Crypto.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/Unattended.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* kKeyUnreadable = "The other side's encryption key couldn't be read.";

bool isHello(const nlohmann::json& message) {
  auto type = message.find("type");
  auto version = message.find("v");
  return type != message.end() && type->is_string() && *type == "secure" &&
         version != message.end() && version->is_number_integer() && *version == 1;
}

// The 65-byte key under `name`, or none when it is missing or malformed.
std::optional<E2E::PublicKey> keyIn(const nlohmann::json& hello, const char* name) {
  auto it = hello.find(name);
  if (it == hello.end() || !it->is_string()) return std::nullopt;
  const auto bytes = base64::decode(it->get_ref<const std::string&>());
  if (!bytes || bytes->size() != 65) return std::nullopt;
  E2E::PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

nlohmann::json helloWith(const E2E::PublicKey& pub) {
  return {{"type", "secure"}, {"v", 1}, {"pub", base64::encode(pub)}};
}

// What the watchdog and the reader share. One executor touches it, so no lock is needed.
struct TimeoutFlag {
  bool fired = false;
  bool finished = false;
};

}  // namespace

asio::awaitable<RelayLink::Json> RelayLink::readHello(const std::string& outdated,
                                                      bool installedComputer) {
  auto flag = std::make_shared<TimeoutFlag>();
  asio::steady_timer watchdog(co_await asio::this_coro::executor);
  watchdog.expires_after(helloTimeout_);
  // The watchdog holds the link weakly: it must not keep an abandoned link alive.
  watchdog.async_wait([flag, weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec || flag->finished) return;
    flag->fired = true;
    if (auto link = weak.lock()) link->close();
  });

  std::optional<Json> message;
  std::exception_ptr failure;
  try {
    message = co_await readMessage();
  } catch (...) {
    failure = std::current_exception();
  }
  flag->finished = true;
  watchdog.cancel();

  if (message) {
    if (isHello(*message)) co_return std::move(*message);
    throw ShareError(outdated);
  }
  if (isCancellation(failure)) std::rethrow_exception(failure);
  if (isCancelled(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  if (flag->fired) {
    if (installedComputer) {
      throw ShareError(
          "The Quillmarch Agent stopped responding. The computer may be asleep or disconnected.",
          true);
    }
    throw ShareError(outdated);
  }
  if (installedComputer && closeCode() == 1000 && closeReason() == "The session ended.") {
    try {
      std::rethrow_exception(failure);
    } catch (const ShareError& e) {
      if (e.description() == "The session ended.") {
        throw ShareError(
            "The Quillmarch Agent disconnected before completing the encrypted handshake. The computer may be asleep or disconnected.",
            true);
      }
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> RelayLink::secureAsAgent(const E2E::PrivateKey* staticKey) {
  const E2E::PrivateKey ephemeral = E2E::newKey();
  const E2E::PublicKey agentPub = E2E::publicBytes(ephemeral);
  std::optional<E2E::PublicKey> staticPub;
  if (staticKey) staticPub = E2E::publicBytes(*staticKey);

  Json hello = helloWith(agentPub);
  if (staticPub) hello["static"] = base64::encode(*staticPub);
  co_await send(hello);

  const Json theirs = co_await readHello(
      "The Quillmarch that is connecting is out of date (from before encryption): it needs the latest version from " +
          ShareRelay::serviceHostName() + ".",
      false);
  const auto viewerPub = keyIn(theirs, "pub");
  if (!viewerPub) throw ShareError(kKeyUnreadable);

  auto ikm = E2E::agree(ephemeral, *viewerPub);
  if (staticKey) {
    auto second = E2E::agree(*staticKey, *viewerPub);
    ikm.insert(ikm.end(), second.begin(), second.end());
    crypto::wipe(second.data(), second.size());
  }
  std::optional<std::span<const std::uint8_t>> agentStatic;
  if (staticPub) agentStatic = std::span<const std::uint8_t>(*staticPub);
  const auto keys = E2E::deriveKeys(ikm, *viewerPub, agentPub, agentStatic);
  crypto::wipe(ikm.data(), ikm.size());
  secure_ = std::make_unique<SecureSession>(keys.agentToViewer, keys.viewerToAgent, keys.checkCode);
}

asio::awaitable<void> RelayLink::secureAsViewer(std::optional<std::string> expectedHostId) {
  const E2E::PrivateKey ephemeral = E2E::newKey();
  const E2E::PublicKey viewerPub = E2E::publicBytes(ephemeral);
  co_await send(helloWith(viewerPub));

  const Json theirs = co_await readHello(
      expectedHostId
          ? "This computer's Quillmarch Agent sent an unsupported encryption handshake. Update the installed agent, then reconnect."
          : "Their Quillmarch Agent is out of date (from before encryption). Ask them to download it again from the link, then make a new invite.",
      expectedHostId.has_value());
  const auto agentPub = keyIn(theirs, "pub");
  if (!agentPub) throw ShareError(kKeyUnreadable);
  const auto staticPub = keyIn(theirs, "static");
  if (expectedHostId &&
      (!staticPub || Unattended::hostId(E2E::hostSecret(*staticPub)) != *expectedHostId)) {
    throw ShareError("The computer couldn't prove it is the one you set up. Nothing was shared.");
  }

  auto ikm = E2E::agree(ephemeral, *agentPub);
  if (staticPub) {
    auto second = E2E::agree(ephemeral, *staticPub);
    ikm.insert(ikm.end(), second.begin(), second.end());
    crypto::wipe(second.data(), second.size());
  }
  std::optional<std::span<const std::uint8_t>> agentStatic;
  if (staticPub) agentStatic = std::span<const std::uint8_t>(*staticPub);
  const auto keys = E2E::deriveKeys(ikm, viewerPub, *agentPub, agentStatic);
  crypto::wipe(ikm.data(), ikm.size());
  secure_ = std::make_unique<SecureSession>(keys.viewerToAgent, keys.agentToViewer, keys.checkCode);
}
