#pragma once

#include <string_view>

// Labels mixed into key derivation and proofs. They are not secrets, but every viewer of a
// deployment must use exactly the same values as its agents, or no link will ever secure and
// no password proof will ever verify. The host label must never change while installed
// computers exist: their host secret and computer ID are derived with it.
namespace deployment {

// First element of the handshake transcript and the HKDF info (9 ASCII bytes).
inline constexpr std::string_view kLabel = "QMShare-1";

// Prefixed to an installed computer's static public key to make its host secret (10 bytes).
inline constexpr std::string_view kHostLabel = "QMHost-v1:";

// Prefix of a password proof's role label; "viewer" or "agent" follows it directly.
inline constexpr std::string_view kProofPrefix = "QMProof-v1:";

// Prefixed to the agent's ephemeral public key and its nonce in the handshake's commitment
// (10 bytes). Only current agents and viewers use it; it must match between them.
inline constexpr std::string_view kCommitLabel = "QMCommit-1";

static_assert(kLabel.size() == 9);
static_assert(kCommitLabel.size() == 10);
static_assert(kHostLabel.size() == 10);

}  // namespace deployment
