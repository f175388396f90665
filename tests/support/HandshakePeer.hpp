#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "base/Errors.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/DeploymentConstants.hpp"
#include "e2e/E2E.hpp"
#include "e2e/SecureSession.hpp"
#include "relay/WebSocket.hpp"

// One end of the handshake written from its wire format alone, over a bare WebSocket: the
// original version-1 hello with nothing else (what an end from before the nonce step speaks),
// or a scripted end that a test steers message by message. Also what a relay in the middle
// speaks to each side.
namespace handshakePeer {

using json = nlohmann::json;

inline json hello(const E2E::PublicKey& pub) {
  return {{"type", "secure"}, {"v", 1}, {"pub", base64::encode(pub)}};
}

inline boost::asio::awaitable<void> sendJson(WebSocket& socket, const json& message) {
  const std::string text = message.dump();
  co_await socket.send(false, ByteBuffer(text.begin(), text.end()));
}

// The next text frame as JSON (binary frames are skipped).
inline boost::asio::awaitable<json> readJson(WebSocket& socket) {
  for (;;) {
    const WebSocketFrame frame = co_await socket.receive();
    if (!frame.binary) co_return json::parse(frame.data.begin(), frame.data.end());
  }
}

inline E2E::PublicKey keyOf(const json& message, const char* name) {
  const auto bytes = base64::decode(message.at(name).get<std::string>());
  if (!bytes || bytes->size() != 65) throw std::runtime_error("bad key in test hello");
  E2E::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Keys and number of one side, from its own key and the agent's and viewer's public keys.
struct Side {
  std::unique_ptr<SecureSession> session;
  std::string checkCode;
};

// The keys of the original handshake, whose transcript ends with the public keys (no
// nonces). The library no longer derives them; an end from before the nonce step, and a relay
// searching against one, would.
inline E2E::DerivedKeys originalKeys(std::span<const std::uint8_t> ikm,
                                     std::span<const std::uint8_t> viewerPub,
                                     std::span<const std::uint8_t> agentPub) {
  std::vector<std::uint8_t> transcript(deployment::kLabel.begin(), deployment::kLabel.end());
  transcript.insert(transcript.end(), viewerPub.begin(), viewerPub.end());
  transcript.insert(transcript.end(), agentPub.begin(), agentPub.end());
  const auto salt = crypto::sha256(transcript);
  const auto block = crypto::hkdfSha256(ikm, salt, bytes::of(deployment::kLabel), 68);
  E2E::DerivedKeys keys;
  std::copy(block.begin(), block.begin() + 32, keys.viewerToAgent.begin());
  std::copy(block.begin() + 32, block.begin() + 64, keys.agentToViewer.begin());
  const std::uint32_t n = (std::uint32_t{block[64]} << 24) | (std::uint32_t{block[65]} << 16) |
                          (std::uint32_t{block[66]} << 8) | std::uint32_t{block[67]};
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", (n % 1000000) / 1000, n % 1000);
  keys.checkCode = text;
  return keys;
}

// With `nonces` (the agent's, then the viewer's) the current derivation; without, the original.
inline Side derive(bool asAgent, const E2E::PrivateKey& own, const E2E::PublicKey& viewerPub,
                   const E2E::PublicKey& agentPub, std::span<const std::uint8_t> nonces = {}) {
  auto ikm = E2E::agree(own, asAgent ? viewerPub : agentPub);
  const auto keys = nonces.empty()
                        ? originalKeys(ikm, viewerPub, agentPub)
                        : E2E::deriveKeys(ikm, viewerPub, agentPub, std::nullopt,
                                          std::span<const std::uint8_t, 2 * E2E::nonceLength>(
                                              nonces.data(), nonces.size()));
  Side side;
  side.checkCode = keys.checkCode;
  side.session =
      asAgent
          ? std::make_unique<SecureSession>(keys.agentToViewer, keys.viewerToAgent, keys.checkCode)
          : std::make_unique<SecureSession>(keys.viewerToAgent, keys.agentToViewer, keys.checkCode);
  return side;
}

// The whole version-1 handshake of one end (no static key): hello out, hello in, keys.
inline boost::asio::awaitable<Side> versionOne(WebSocket& socket, bool asAgent) {
  const E2E::PrivateKey key = E2E::newKey();
  const E2E::PublicKey pub = E2E::publicBytes(key);
  co_await sendJson(socket, hello(pub));
  json theirs;
  do {
    theirs = co_await readJson(socket);
  } while (theirs.value("type", "") != "secure");
  const E2E::PublicKey other = keyOf(theirs, "pub");
  co_return asAgent ? derive(true, key, other, pub) : derive(false, key, pub, other);
}

}  // namespace handshakePeer
