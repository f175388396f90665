/*
 * Checks the end-to-end encryption from the bottom up: key agreement and derivation first, then
 * nonces, check codes and raw private keys, and last the sessions that seal and open records. Both
 * ends run in one process, each computing from its own private key, and their results are
 * compared. Refusals that a person would read about go through sentenceOf, which pins the exact
 * sentence. The session tests use fixed keys instead of derived ones, so a record can be compared
 * with a direct E2E::seal call.
 */
#include "e2e/E2E.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "Hex.hpp"
#include "base/Errors.hpp"
#include "e2e/Crypto.hpp"
#include "e2e/SecureSession.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the sentence of the ShareError that the action throws. Without an error it returns a
// text that matches no expected sentence, so a missing refusal fails the comparison; other
// exception types pass through and fail the test.
std::string sentenceOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ShareError& e) {
    EXPECT_FALSE(e.computerUnavailable());
    return e.description();
  }
  return "(no error)";
}

template <typename Buffer>
Bytes plain(const Buffer& b) {
  return Bytes(b.begin(), b.end());
}

const std::string kKeySentence = "The other side's encryption key couldn't be read.";
const std::string kTamper =
    "The encrypted connection was interrupted or changed on the way, so it was closed. Try again.";

TEST(E2E, BothEndsAgreeOnTheSameSecretAndKeys) {
  const auto viewer = E2E::newKey(), agent = E2E::newKey();
  const auto viewerPub = E2E::publicBytes(viewer), agentPub = E2E::publicBytes(agent);
  EXPECT_EQ(viewerPub[0], 0x04);
  const Bytes a = E2E::agree(viewer, agentPub), b = E2E::agree(agent, viewerPub);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  std::array<std::uint8_t, 2 * E2E::nonceLength> nonces{};
  nonces.fill(7);
  // The viewer's key comes first at both ends, whoever is computing; only the secret comes from
  // each end's own agreement.
  const auto k1 = E2E::deriveKeys(a, viewerPub, agentPub, std::nullopt, nonces);
  const auto k2 = E2E::deriveKeys(b, viewerPub, agentPub, std::nullopt, nonces);
  EXPECT_EQ(k1.viewerToAgent, k2.viewerToAgent);
  EXPECT_EQ(k1.agentToViewer, k2.agentToViewer);
  // Both directions count their records from 0, so a shared key would use the same nonce twice.
  EXPECT_NE(k1.viewerToAgent, k1.agentToViewer);
  EXPECT_EQ(k1.checkCode, k2.checkCode);

  // A static key in the transcript changes everything for the same material.
  const auto staticPub = E2E::publicBytes(E2E::newKey());
  const auto k3 =
      E2E::deriveKeys(a, viewerPub, agentPub, std::span<const std::uint8_t>(staticPub), nonces);
  EXPECT_NE(k3.viewerToAgent, k1.viewerToAgent);
  EXPECT_NE(k3.agentToViewer, k1.agentToViewer);
  // And so does a swapped transcript.
  const auto k4 = E2E::deriveKeys(a, agentPub, viewerPub, std::nullopt, nonces);
  EXPECT_NE(k4.viewerToAgent, k1.viewerToAgent);
  // And one changed bit of either nonce.
  for (const std::size_t at : {std::size_t{0}, E2E::nonceLength}) {
    auto other = nonces;
    other[at] ^= 1;
    const auto k5 = E2E::deriveKeys(a, viewerPub, agentPub, std::nullopt, other);
    EXPECT_NE(k5.viewerToAgent, k1.viewerToAgent) << at;
  }
}

TEST(E2E, AgreeRefusesAnythingButAnUncompressedPointOnTheCurve) {
  const auto key = E2E::newKey();
  const auto good = E2E::publicBytes(E2E::newKey());
  // A valid point in short form: X alone, with a prefix of 2 or 3 for an even or odd Y. Y's last
  // byte is at 64 (1 + 32 + 31), so an odd one gives 0x03.
  Bytes compressed(good.begin(), good.begin() + 33);
  compressed[0] = 0x02 | (good[64] & 1);
  Bytes offCurve(good.begin(), good.end());
  // For one X only Y and p - Y are on the curve, so a Y changed by one falls off it, but for a
  // negligible chance.
  offCurve[64] ^= 1;
  Bytes wrongPrefix(good.begin(), good.end());
  wrongPrefix[0] = 0x06;  // hybrid form
  // P-256's prime p as X: not a field element.
  Bytes xTooLarge = unhex("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  xTooLarge.resize(65, 0);
  for (const Bytes& bad : {Bytes(64, 1), Bytes(66, 1), Bytes(65, 0), compressed, offCurve,
                           wrongPrefix, xTooLarge, Bytes()}) {
    EXPECT_EQ(sentenceOf([&] { E2E::agree(key, bad); }), kKeySentence) << tohex(bad);
  }
}

TEST(E2E, NonceLayoutAndCheckCodes) {
  // The counter fills the last 8 of the 12 bytes, big-endian, and the first 4 stay zero.
  EXPECT_EQ(tohex(E2E::nonce(0)), "000000000000000000000000");
  EXPECT_EQ(tohex(E2E::nonce(1)), "000000000000000000000001");
  EXPECT_EQ(tohex(E2E::nonce(256)), "000000000000000000000100");
  EXPECT_EQ(tohex(E2E::nonce(0x0102030405060708)), "000000000102030405060708");
  EXPECT_EQ(E2E::checkCodeOf(42007), "042 007");
  EXPECT_EQ(E2E::checkCodeOf(5), "000 005");
  EXPECT_EQ(E2E::checkCodeOf(999999), "999 999");
  // Only the last six digits count: 1000000 wraps to 0, and 4294967295, the largest 32-bit value,
  // leaves 967295.
  EXPECT_EQ(E2E::checkCodeOf(1000000), "000 000");
  EXPECT_EQ(E2E::checkCodeOf(4294967295u), "967 295");
}

TEST(E2E, HostSecretIsLowercaseHexOfTheStaticKey) {
  const auto pub = E2E::publicBytes(E2E::newKey());
  const std::string secret = E2E::hostSecret(pub);
  // 64 digits are 32 bytes, too few to spell out the 65-byte public key itself.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(E2E::hostSecret(pub), secret);
  EXPECT_NE(E2E::hostSecret(E2E::publicBytes(E2E::newKey())), secret);
}

TEST(E2E, StaticKeyRoundTripsThroughItsRawScalar) {
  const auto key = E2E::newKey();
  const auto again = E2E::fromRawPrivate(E2E::rawPrivate(key));
  EXPECT_EQ(E2E::publicBytes(again), E2E::publicBytes(key));
  const auto peer = E2E::newKey();
  EXPECT_EQ(E2E::agree(again, E2E::publicBytes(peer)), E2E::agree(peer, E2E::publicBytes(key)));
  // A P-256 private scalar is 32 bytes and lies from 1 to the group order minus 1, so zero is
  // refused too.
  EXPECT_THROW(E2E::fromRawPrivate(Bytes(32, 0)), crypto::Failure);
  EXPECT_THROW(E2E::fromRawPrivate(Bytes(32, 0xff)), crypto::Failure);  // above the order
  EXPECT_THROW(E2E::fromRawPrivate(Bytes(31, 1)), crypto::Failure);
}

// Two ends with mirrored keys: the first key seals, the second opens. GoogleTest builds a new
// fixture for each test, so the counters start at 0. The keys must stay declared before the
// sessions, because members are initialised in that order.
class SecureSessions : public ::testing::Test {
 protected:
  static std::array<std::uint8_t, 32> filled(std::uint8_t v) {
    std::array<std::uint8_t, 32> key;
    key.fill(v);
    return key;
  }
  const std::array<std::uint8_t, 32> a = filled(0x11), b = filled(0x22);
  SecureSession sender{a, b, "123 456"};
  SecureSession receiver{b, a, "123 456"};
};

TEST_F(SecureSessions, RecordsOpenInOrderAndEmptyPayloadIs17Bytes) {
  const Bytes payload = {1, 2, 3};
  const Bytes r0 = plain(sender.seal(1, payload));
  const Bytes r1 = plain(sender.seal(2, {}));
  // A kind byte, the payload and a 16-byte tag: 20 bytes here. That leaves no room for a counter,
  // so each end keeps its own.
  EXPECT_EQ(r0.size(), 1 + 3 + 16u);
  EXPECT_EQ(r1.size(), 17u);
  EXPECT_EQ(sender.sent(), 2u);
  // The record is exactly E2E.seal with the counter as nonce.
  EXPECT_EQ(r0, E2E::seal(a, 0, 1, payload));
  auto o0 = receiver.open(r0);
  EXPECT_EQ(o0.kind, 1);
  EXPECT_EQ(plain(o0.payload), payload);
  auto o1 = receiver.open(r1);
  EXPECT_EQ(o1.kind, 2);
  EXPECT_TRUE(o1.payload.empty());
  EXPECT_EQ(receiver.received(), 2u);
  EXPECT_EQ(receiver.checkCode(), "123 456");
}

TEST_F(SecureSessions, ReplayReorderTamperAndTruncationFailWithoutAdvancing) {
  const Bytes payload(100, 7);
  const Bytes r0 = plain(sender.seal(2, payload)), r1 = plain(sender.seal(2, payload)),
              r2 = plain(sender.seal(2, payload));
  receiver.open(r0);
  auto flipped = r1;
  flipped[5] ^= 0x01;
  auto badTag = r1;
  badTag.back() ^= 0x80;
  // 16 bytes is one less than the smallest possible record.
  const Bytes truncated(r1.begin(), r1.begin() + 16);
  const Bytes shortened(r1.begin(), r1.end() - 1);
  // The receiver now expects counter 1, so r0 is a replay and r2 comes too early, though both are
  // intact.
  for (const Bytes& bad : {r0, r2, flipped, badTag, truncated, shortened, Bytes()}) {
    EXPECT_EQ(sentenceOf([&] { receiver.open(bad); }), kTamper);
    EXPECT_EQ(receiver.received(), 1u);
  }
  // The failed attempts must leave the counter at 1, or the genuine r1 would no longer open.
  EXPECT_EQ(plain(receiver.open(r1).payload), payload);
  EXPECT_EQ(plain(receiver.open(r2).payload), payload);
}

TEST_F(SecureSessions, ARecordForCounterZeroFailsAtCounterOne) {
  SecureSession other{a, b, "000 000"};
  receiver.open(other.seal(1, {}));
  // A new session with the same keys starts again at counter 0, so only the nonce is wrong for the
  // receiver. The differing check code plays no part: the first record opened despite it.
  const auto stale = SecureSession{a, b, "000 000"}.seal(1, {});
  EXPECT_EQ(sentenceOf([&] { receiver.open(stale); }), kTamper);
  EXPECT_EQ(receiver.received(), 1u);
}

}  // namespace
