#pragma once

#include <span>

#include "e2e/Crypto.hpp"
#include "e2e/E2E.hpp"

// An installed computer's proof to the relay that it holds its static private key, not just
// its public key (which travels in clear in every hello, and from which the host secret
// follows). The relay sends an ephemeral public key and a nonce; the computer answers with an
// HMAC-SHA256, keyed with the ECDH secret of its static key and that ephemeral key, over a
// label, the nonce and both public keys. Only the holder of either private key can make it,
// and the relay's fresh ephemeral key and nonce keep an old answer from being replayed. Pure
// functions, safe on any thread.
namespace E2E {

using HostProof = crypto::Digest;

// The computer's answer to the challenge (`relayKey`, `nonce`). Throws ShareError when
// `relayKey` is not a P-256 point.
HostProof proveHost(const PrivateKey& staticKey, std::span<const std::uint8_t> relayKey,
                    std::span<const std::uint8_t> nonce);

// Whether `proof` answers the challenge made with `relayKey` and `nonce` for the static public
// key `staticPub`, compared in constant time. False for a malformed key or proof.
bool checkHostProof(const PrivateKey& relayKey, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> staticPub, std::span<const std::uint8_t> proof);

}  // namespace E2E
