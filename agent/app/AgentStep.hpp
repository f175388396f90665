#pragma once

#include <optional>
#include <string>
#include <variant>

// What the agent's window shows: one case per screen, with the values that screen needs.
// Steps compare equal when case and all values are equal.
namespace step {

struct EnterCode {
  std::optional<std::string> problem;  // shown in red above the instructions
  friend bool operator==(const EnterCode&, const EnterCode&) = default;
};
struct Permissions {
  std::string join;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};
struct Connecting {
  std::string text;
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Ask {
  std::string who, account;
  friend bool operator==(const Ask&, const Ask&) = default;
};
struct Install {
  std::string who, account;
  std::optional<std::string> already;  // the owner of an existing installation
  friend bool operator==(const Install&, const Install&) = default;
};
struct Installed {
  std::string text;
  friend bool operator==(const Installed&, const Installed&) = default;
};
struct Sharing {
  std::string who;
  friend bool operator==(const Sharing&, const Sharing&) = default;
};
struct Ended {
  // What came to an end: a session that shared the screen, or an attempt that shared or
  // installed nothing (a decline, a capture that couldn't start, a failed install). The window's
  // title says which.
  enum class Outcome { shared, nothingShared, nothingInstalled };
  std::string text;
  Outcome outcome = Outcome::shared;
  friend bool operator==(const Ended&, const Ended&) = default;
};

}  // namespace step

using AgentStep = std::variant<step::EnterCode, step::Permissions, step::Connecting, step::Ask,
                               step::Install, step::Installed, step::Sharing, step::Ended>;

// The part of the model the window draws: a copy taken on the model's strand and handed to
// the UI thread whenever one of these fields changes.
struct AgentSnapshot {
  AgentStep step = step::Connecting{"Starting…"};
  std::string code;
  bool canControl = false;
  std::string checkCode;
  friend bool operator==(const AgentSnapshot&, const AgentSnapshot&) = default;
};
