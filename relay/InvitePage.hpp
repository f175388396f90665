#pragma once

#include <optional>
#include <string>
#include <string_view>

// The pages a person's browser gets for an invite link: who invites them, the code, a button
// that opens the agent with the invite, a download of the agent when the relay offers one, and
// three steps. Made by the relay alone: no outside resources, inline styles only, every text
// from an account HTML-escaped. Pure functions; any thread.
namespace invitePage {

// `text` with & < > " ' written as character references.
std::string escape(std::string_view text);

struct Live {
  std::string inviter;  // the display name of the account that made the invite
  std::string code;     // nine digits
  std::string linkId;
  std::optional<std::string> download;  // the agent package's file name, when one is offered
};
std::string live(const Live& invite);

enum class Gone { unknown, expired, used, tooManyTries };
// A page saying why the link leads nowhere.
std::string gone(Gone why);

}  // namespace invitePage
