#pragma once

#include <string>
#include <string_view>
#include <vector>

// The texts of the agent that name this computer or what its system does: the window, the
// sharing bar's owner, the refusals a viewer reads, the install answer and the log lines. They
// are kept here, in one place, so that their wording stays true on Linux and a translation can
// follow. Each is used exactly as written; the functions only put a value (a name, a message)
// into its place.
namespace texts {

// The window's consent and sharing screens.
inline std::string askTitle(const std::string& who) {
  return "Allow " + who + " to see and control this computer?";
}
inline std::string installTitle(const std::string& who) {
  return "Let " + who + " reach this computer at any time?";
}
inline std::string installWhat(const std::string& who, const std::string& account) {
  return who + " (" + account +
         ") wants to install the Quillmarch Agent on this computer, so they can see and control "
         "it whenever they want — also when nobody is here, and at the login window — without "
         "asking again.";
}
inline std::string alreadySetUp(const std::string& owner) {
  return "This computer is already set up" + (owner.empty() ? std::string() : " for " + owner) +
         "; installing again replaces that.";
}
inline std::string sharingLine(const std::string& who, bool canControl) {
  return who + " can see" + (canControl ? " and control" : "") + " this computer.";
}
inline std::string installedFooter(const std::string& owner) {
  return "Unattended access is on for this computer" +
         (owner.empty() ? std::string() : " (set up by " + owner + ")") + ".";
}

// Offers to let the helper use the mouse and keyboard. They are shown only on a desktop that
// has such a grant to ask for; on X11 input needs none.
inline constexpr std::string_view askControlOffer =
    "Right now they could only watch: to let them use your mouse and keyboard, allow remote "
    "control when your desktop asks.";
inline constexpr std::string_view installControlOffer =
    "So they can use the mouse and keyboard, also allow remote control when your desktop asks.";
inline constexpr std::string_view controlButton = "Mouse and keyboard…";

// The screen-sharing grant, on a desktop that asks for one (never on X11).
inline constexpr std::string_view permissionsTitle = "Allow this computer to share its screen";
inline constexpr std::string_view permissionsIntro = "Your desktop asks for your OK once:";
inline constexpr std::string_view permissionsGrant =
    "1. When your desktop asks whether **Quillmarch Agent** may share the screen, allow it.";
inline constexpr std::string_view permissionsReopen =
    "2. Choose **Reopen** below. (Your desktop only lets the agent see the screen after it "
    "starts again; it remembers your code.)";
inline constexpr std::string_view permissionsControl =
    "To let them also use your mouse and keyboard, allow **remote control** too.";

// Endings of an attempt or a session.
inline std::string declined(const std::string& who) {
  return "You declined. " + who + " can't see this computer.";
}
inline std::string installDeclined(const std::string& who) {
  return "You declined. Nothing was installed; " + who + " can't reach this computer.";
}
inline std::string installedReach(const std::string& who) {
  return who +
         " can now reach this computer from Quillmarch at any time — also at the login window. A "
         "red bar shows here whenever they are connected.";
}
inline constexpr std::string_view nothingShared =
    "\n\nNothing on this computer is shared any more.";
inline constexpr std::string_view installing =
    "Installing… (your system asks for an administrator's password)";

// The window's titles of the three endings: after sharing, and where nothing was shared or
// installed.
inline constexpr std::string_view sharingEndedTitle = "Sharing ended";
inline constexpr std::string_view notSharedTitle = "Your screen wasn't shared";
inline constexpr std::string_view notInstalledTitle = "Unattended access wasn't installed";

// Screen capture that can't start: the person and the viewer read the same sentence.
inline constexpr std::string_view enableRecording =
    "Allow Quillmarch Agent to share the screen when your desktop asks, then reopen it.";
inline constexpr std::string_view enableRecordingForHelper =
    "On this computer, allow Quillmarch Agent to share the screen when the desktop asks, then "
    "restart its screen helper.";
inline std::string captureFailed(const std::string& message) {
  return "This computer couldn't start screen capture: " + message;
}
inline constexpr std::string_view noDisplay =
    "No display is available. On the computer, wake the display or open its lid, then reconnect.";
inline constexpr std::string_view noFrame =
    "No screen frame arrived. Check that the computer's display is awake, then reconnect.";
inline constexpr std::string_view screenUnavailable =
    "This computer's screen isn't available right now. Try again in a minute; if it keeps "
    "happening, restart the computer.";
// The desktop name a viewer sees when the computer has no name.
inline constexpr std::string_view unnamedComputer = "Computer";

// The installer's services that didn't start.
inline constexpr std::string_view systemHelperFailed =
    "Your system couldn't start the system helper.";
inline constexpr std::string_view screenHelperFailed =
    "Your system couldn't start the screen helper.";

// The install answer's operating system.
inline constexpr std::string_view installedOs = "linux";

// Log lines.
inline std::string displayModeRefused(int error) {
  return "Auto resolution: the system refused display mode change (" + std::to_string(error) +
         "); keeping the current display.";
}
inline std::string captureStarted(const std::string& uid, const std::string& display,
                                  const std::string& stream, bool input) {
  return "Screen helper uid " + uid + ": display " + display + ", stream " + stream + ", input " +
         (input ? "true" : "false") + ".";
}

// Every text above, with sample values in the places of names and messages: what a check of
// the wording reads.
inline std::vector<std::string> all() {
  const std::string who = "Ana", owner = "Bo", message = "no reason";
  return {askTitle(who),
          installTitle(who),
          installWhat(who, "ana@example.com"),
          alreadySetUp(""),
          alreadySetUp(owner),
          sharingLine(who, false),
          sharingLine(who, true),
          installedFooter(""),
          installedFooter(owner),
          std::string(askControlOffer),
          std::string(installControlOffer),
          std::string(controlButton),
          std::string(permissionsTitle),
          std::string(permissionsIntro),
          std::string(permissionsGrant),
          std::string(permissionsReopen),
          std::string(permissionsControl),
          declined(who),
          installDeclined(who),
          installedReach(who),
          std::string(nothingShared),
          std::string(installing),
          std::string(sharingEndedTitle),
          std::string(notSharedTitle),
          std::string(notInstalledTitle),
          std::string(enableRecording),
          std::string(enableRecordingForHelper),
          captureFailed(message),
          std::string(noDisplay),
          std::string(noFrame),
          std::string(screenUnavailable),
          std::string(unnamedComputer),
          std::string(systemHelperFailed),
          std::string(screenHelperFailed),
          std::string(installedOs),
          displayModeRefused(-1000),
          captureStarted("501", "2560x1440", "1280x720", true)};
}

}  // namespace texts
