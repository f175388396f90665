#pragma once

#include <string>

// The grant a desktop portal hands out so that a later session may skip its dialog (a
// restore token), kept in a file of the user's own (0600 in a 0700 folder). It stands for the
// person's consent: it is never logged, and a file that is not ours or not private is not
// believed.
namespace wayland::PortalGrant {

// The default place: $XDG_STATE_HOME/quillmarch-agent/portal-grant, else under
// ~/.local/state; empty when neither is known.
std::string defaultFile();
// The kept grant, or empty when there is none usable.
std::string read(const std::string& file);
// Keeps `grant`, replacing the one before; false when it could not be written.
bool write(const std::string& file, const std::string& grant);

}  // namespace wayland::PortalGrant
