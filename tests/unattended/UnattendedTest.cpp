/*
 * Pins the rules of unattended access: which install offers are accepted, how a proof binds a key,
 * a role and two nonces, and how a password becomes a verifier. The tests share no state, only
 * helpers that make base64 text and offers. Data runs as in use: fresh nonces go into a proof that
 * is then checked, and a verifier's salt is decoded to derive its key again.
 */
#include "unattended/Unattended.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "e2e/Crypto.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string b64(std::size_t n) { return base64::encode(Bytes(n, 3)); }

nlohmann::json offer(const std::string& salt, nlohmann::json iterations, const std::string& key) {
  return {{"type", "install"}, {"salt", salt}, {"iterations", iterations}, {"key", key}};
}

TEST(Unattended, ReadInstallOfferBounds) {
  struct Case {
    nlohmann::json message;
    bool accepted;
  };
  // Each of these three differs from an accepted offer in one field alone, so a refusal can only
  // come from that field.
  auto other = offer(b64(16), 210000, b64(32));
  other["type"] = "installed";
  auto noType = offer(b64(16), 210000, b64(32));
  noType.erase("type");
  auto numericSalt = offer(b64(16), 210000, b64(32));
  numericSalt["salt"] = 5;
  for (const Case& c : {
           // The limits count decoded bytes, not characters: 31, 32 and 33 bytes all encode to 44
           // characters, so the text's length could not tell the keys apart. A count held as a
           // float passes when it is whole, as 210000.0 is.
           Case{offer(b64(16), 210000, b64(32)), true},
           Case{offer(b64(16), 10000, b64(32)), true},
           Case{offer(b64(16), 10000000, b64(32)), true},
           Case{offer(b64(16), 210000.0, b64(32)), true},
           Case{offer(b64(16), 9999, b64(32)), false},
           Case{offer(b64(16), 10000001, b64(32)), false},
           Case{offer(b64(16), 210000.5, b64(32)), false},
           Case{offer(b64(16), "210000", b64(32)), false},
           Case{offer(b64(64), 210000, b64(32)), true},
           Case{offer(b64(15), 210000, b64(32)), false},
           Case{offer(b64(65), 210000, b64(32)), false},
           Case{offer(b64(16), 210000, b64(31)), false},
           Case{offer(b64(16), 210000, b64(33)), false},
           Case{offer("not base64!!", 210000, b64(32)), false},
           Case{other, false},
           Case{noType, false},
           Case{numericSalt, false},
       }) {
    const auto result = Unattended::readInstallOffer(c.message);
    EXPECT_EQ(result.has_value(), c.accepted) << c.message.dump();
    if (result) {
      // Accepted fields come back as the base64 text that was sent, still undecoded.
      EXPECT_EQ(result->salt, c.message["salt"]);
      EXPECT_EQ(result->key, c.message["key"]);
    }
  }
}

TEST(Unattended, ProofsDependOnRoleAndNonceOrder) {
  const Bytes key(32, 0x42);
  const std::string agentNonce = Unattended::newNonce(), viewerNonce = Unattended::newNonce();
  EXPECT_EQ(agentNonce.size(), 24u);
  const std::string viewerProof = Unattended::proof(key, "viewer", agentNonce, viewerNonce);
  EXPECT_EQ(viewerProof.size(), 44u);
  EXPECT_TRUE(Unattended::checkProof(key, "viewer", agentNonce, viewerNonce, viewerProof));
  EXPECT_NE(Unattended::proof(key, "viewer", viewerNonce, agentNonce), viewerProof);
  EXPECT_FALSE(Unattended::checkProof(key, "agent", agentNonce, viewerNonce, viewerProof));
  EXPECT_FALSE(
      Unattended::checkProof(Bytes(32, 0x43), "viewer", agentNonce, viewerNonce, viewerProof));

  std::string flipped = viewerProof;
  // Picks a letter other than the one there, so the proof changes whatever it was, yet stays 44
  // characters of valid base64.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(flipped), std::optional<std::string>(b64(31)),
        std::optional<std::string>(b64(33)), std::optional<std::string>(viewerProof + "\n"),
        std::optional<std::string>(std::string(201, 'A'))}) {
    EXPECT_FALSE(Unattended::checkProof(key, "viewer", agentNonce, viewerNonce, bad));
  }
}

TEST(Unattended, VerifiersAndDerivedKeysMatch) {
  const auto verifier = Unattended::makeVerifier("correct horse");
  EXPECT_EQ(verifier.iterations, 210000);
  const auto salt = base64::decode(verifier.salt);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  // deriveKey takes the salt's decoded bytes, while the verifier holds the salt as text.
  EXPECT_EQ(base64::encode(Unattended::deriveKey("correct horse", *salt, 210000)), verifier.key);
  EXPECT_NE(Unattended::makeVerifier("correct horse").salt, verifier.salt);
}

TEST(Unattended, ComputerIdsAndSecrets) {
  // The ID is the first 16 of the digest's 32 bytes, in lowercase hex.
  EXPECT_EQ(Unattended::hostId("abc"), "ba7816bf8f01cfea414140de5dae2223");  // SHA-256("abc")
  EXPECT_TRUE(Unattended::isHostId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(Unattended::isHostId("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(Unattended::isHostId("0123456789abcdef0123456789abcde"));
  for (int i = 0; i < 50; ++i) {
    const std::string secret = Unattended::newSecret();
    // 32 bytes are 256 bits, which at six bits a character fill 43 characters without padding.
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_EQ(secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << secret;
  }
}

}  // namespace
