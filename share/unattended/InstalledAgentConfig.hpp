#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/E2E.hpp"

// The content of agent.json: the installed computer's identity (static key, host secret,
// computer ID), its owner and the owner's password verifier. Written by the installer, read
// once by the daemon at start. A plain value, compared field by field.
struct InstalledAgentConfig {
  using Clock = std::chrono::system_clock;

  std::string hostId;
  std::string secret;
  std::string staticKey;  // Base64 of the 32-byte private scalar
  std::string staticPub;  // Base64 of the 65-byte X9.63 public key
  std::string owner;
  std::string ownerName;
  std::string salt;
  std::int64_t iterations = 0;
  std::string key;  // Base64 of the 32-byte password verifier
  Clock::time_point installed = Clock::now();
  bool setSoftwareSas = false;
  std::string site;

  friend bool operator==(const InstalledAgentConfig&, const InstalledAgentConfig&) = default;

  // Reads agent.json. Throws std::invalid_argument when the bytes are not a JSON object (or one
  // too large or nested too deeply), or when a member is missing or of the wrong JSON type.
  static InstalledAgentConfig decode(std::span<const std::uint8_t> bytes);
  static InstalledAgentConfig decode(const std::string& text);

  // The agent.json text: pretty-printed, members sorted by name, `installed` in UTC without
  // fractional seconds.
  std::string encoded() const;

  // Whether the record satisfies every invariant of an installed configuration (computer ID
  // form, ID of the secret, owner and iterations, verifier sizes, static key sizes, and the
  // secret of the static public key), checked in that order.
  bool isComplete() const;

  // The static key as a private key. Throws when `staticKey` is not Base64 of a valid scalar.
  E2E::PrivateKey openStaticKey() const;
};

// An installed computer as its installing viewer knows it.
struct InstalledComputer {
  std::string id;
  std::string name;
  std::string os;
  friend bool operator==(const InstalledComputer&, const InstalledComputer&) = default;
};

// RFC 3339 date-times, as agent.json keeps `installed`.
namespace internetDate {
std::string format(std::chrono::system_clock::time_point time);
// With or without fractional seconds, "Z" or a numeric offset; none when it is no such date.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);
}  // namespace internetDate
