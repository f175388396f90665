#pragma once

#include <string_view>

// The wire names of the host key proof, an extension of the host link that both the relay
// and `ShareRelay::connectHost` speak. A host asks for it with one more query item; the relay
// then sends the challenge as its first message instead of "waiting", and sends "waiting"
// once the answer holds. A host that does not ask sees the plain link, byte for byte.
namespace hostProofWire {

inline constexpr std::string_view kQueryName = "prove";
inline constexpr std::string_view kQueryValue = "p256-1";
// {"type": "host-challenge", "key": Base64 X9.63 key, "nonce": Base64 32 bytes}
inline constexpr std::string_view kChallenge = "host-challenge";
// {"type": "host-proof", "key": Base64 X9.63 static key, "proof": Base64 HMAC}
inline constexpr std::string_view kProof = "host-proof";

}  // namespace hostProofWire
