// Our E2E and Unattended results against independent implementations from the same fixed
// inputs: Node's crypto module, and the helper's web page's own modules (WebCrypto) run under
// Node. The evidence that a viewer written elsewhere, and the page, interoperate with this
// agent.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Hex.hpp"
#include "Process.hpp"
#include "e2e/DeploymentConstants.hpp"
#include "e2e/E2E.hpp"
#include "unattended/Unattended.hpp"

namespace {

using json = nlohmann::json;

// Runs `script` on the fixed inputs and compares every result with ours.
void expectSameBytes(const char* script) {
  // The script finds its inputs under these names and the checks below read several of them back,
  // so a renamed key has to change in the scripts too.
  const json input = {
      {"label", deployment::kLabel},
      {"hostLabel", deployment::kHostLabel},
      {"proofPrefix", deployment::kProofPrefix},
      {"viewerPrivate", "1f3c5e7a9b2d4f6081a3c5e7092b4d6f8091a2b3c4d5e6f708192a3b4c5d6e7f"},
      {"agentPrivate", "7e6d5c4b3a29180f7e6d5c4b3a29180f0123456789abcdef0123456789abcdef"},
      {"staticPrivate", "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9"},
      {"sealKey", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"counter", "1099511627777"},  // above 2^32, as a decimal text for the big-endian nonce
      {"kind", 2},
      {"payload", "52464220003030332e3030380affd8ffe000104a464946"},
      {"proofKey", "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00"},
      {"agentNonce", "q83vEjRWeJq83vEjRWeJqw=="},
      {"viewerNonce", "AAECAwQFBgcICQoLDA0ODw=="},
      {"commitLabel", deployment::kCommitLabel},
      {"handshakeNonces",
       "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
       "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f"},
  };
  const auto inputPath = std::filesystem::temp_directory_path() /
                         ("qm-crosscheck-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Node opens it.
  std::ofstream(inputPath) << input.dump();
  const auto [out, status] = runToEnd({"node", script, inputPath.string()});
  // Removed before the status is checked, because a failed assertion returns from the function at
  // once.
  std::filesystem::remove(inputPath);
  // The output is parsed only after a successful exit; otherwise it serves as the failure message.
  ASSERT_EQ(status, 0) << out;
  const json node = json::parse(out);

  const auto key = [&](const char* name) {
    return E2E::fromRawPrivate(unhex(input[name].get<std::string>()));
  };
  const auto viewer = key("viewerPrivate"), agent = key("agentPrivate"),
             statik = key("staticPrivate");
  const auto viewerPub = E2E::publicBytes(viewer), agentPub = E2E::publicBytes(agent),
             staticPub = E2E::publicBytes(statik);
  EXPECT_EQ(tohex(viewerPub), node["viewerPub"]);
  EXPECT_EQ(tohex(agentPub), node["agentPub"]);
  EXPECT_EQ(tohex(staticPub), node["staticPub"]);

  // The handshake's nonces (the agent's, then the viewer's) and the agent's commitment.
  const auto handshakeNonces = unhex(input["handshakeNonces"].get<std::string>());
  // This has to come before the span below: a span of fixed extent built from a different number
  // of bytes is undefined behaviour. The two halves in the input are 32 bytes each, 64 together.
  ASSERT_EQ(handshakeNonces.size(), 2 * E2E::nonceLength);
  const std::span<const std::uint8_t, 2 * E2E::nonceLength> nonces(handshakeNonces.data(),
                                                                   handshakeNonces.size());
  // The commitment covers the agent's public key and only the first half of the nonces, the
  // agent's own.
  EXPECT_EQ(tohex(E2E::commitment(agentPub, nonces.first(E2E::nonceLength))), node["commitment"]);

  // The agent's side of both agreements, so the two implementations also meet across roles.
  auto ephemeral = E2E::agree(agent, viewerPub);
  // Without a static key the keys and the check code come from the ephemeral agreement alone. The
  // viewer's public key goes before the agent's, and both sides have to keep that order.
  const auto plain = E2E::deriveKeys(ephemeral, viewerPub, agentPub, std::nullopt, nonces);
  EXPECT_EQ(tohex(plain.viewerToAgent), node["ephemeral"]["viewerToAgent"]);
  EXPECT_EQ(tohex(plain.agentToViewer), node["ephemeral"]["agentToViewer"]);
  EXPECT_EQ(plain.checkCode, node["ephemeral"]["checkCode"]);

  // The second derivation starts from the ephemeral secret followed by the static one. Swapping
  // the two would give different keys. The static public key is passed in as well.
  auto ikm = ephemeral;
  const auto staticShare = E2E::agree(statik, viewerPub);
  ikm.insert(ikm.end(), staticShare.begin(), staticShare.end());
  const auto withStatic =
      E2E::deriveKeys(ikm, viewerPub, agentPub, std::span<const std::uint8_t>(staticPub), nonces);
  EXPECT_EQ(tohex(withStatic.viewerToAgent), node["withStatic"]["viewerToAgent"]);
  EXPECT_EQ(tohex(withStatic.agentToViewer), node["withStatic"]["agentToViewer"]);
  EXPECT_EQ(withStatic.checkCode, node["withStatic"]["checkCode"]);

  const auto sealKey = unhex(input["sealKey"].get<std::string>());
  // The counter and the kind are repeated here as numbers and have to match "counter" and "kind"
  // in the input. 1099511627777 is 2^40 + 1, so its bytes differ on both sides of the 32-bit
  // boundary.
  const auto record = E2E::seal(std::span<const std::uint8_t, 32>(sealKey.data(), 32),
                                1099511627777ULL, 2, unhex(input["payload"].get<std::string>()));
  EXPECT_EQ(tohex(record), node["sealed"]);

  const std::string secret = E2E::hostSecret(staticPub);
  EXPECT_EQ(secret, node["hostSecret"]);
  // The host ID is computed from our own secret, so a difference in the secret shows up in both
  // checks.
  EXPECT_EQ(Unattended::hostId(secret), node["hostId"]);

  const auto proofKey = unhex(input["proofKey"].get<std::string>());
  const std::string agentNonce = input["agentNonce"], viewerNonce = input["viewerNonce"];
  // Key and nonces are the same in both proofs and only the role differs, so each has to match its
  // own field in the script's output.
  EXPECT_EQ(Unattended::proof(proofKey, "viewer", agentNonce, viewerNonce), node["viewerProof"]);
  EXPECT_EQ(Unattended::proof(proofKey, "agent", agentNonce, viewerNonce), node["agentProof"]);
  // Beyond equal bytes, our own check has to accept a proof that the other implementation made.
  EXPECT_TRUE(Unattended::checkProof(proofKey, "agent", agentNonce, viewerNonce,
                                     node["agentProof"].get<std::string>()));
}

TEST(CrossCheck, NodeCryptoComputesTheSameBytes) { expectSameBytes(CROSSCHECK_SCRIPT); }

// Both scripts go through the same comparisons, so their output needs the same field names and
// structure.
TEST(CrossCheck, TheWebPageModulesComputeTheSameBytes) { expectSameBytes(WEB_CROSSCHECK_SCRIPT); }

}  // namespace
