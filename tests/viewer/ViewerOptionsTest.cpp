/*
 * Fixes how the viewer's command line is understood, from arguments to options, refusals and help.
 * Accepted lines are compared as whole ViewerOptions values, and refused ones by the exact
 * sentence of the UsageError they raise. The help tests look for fixed pieces of the usage text,
 * so a change of wording in the program has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ViewerOptions.hpp"

namespace {

ViewerOptions parse(std::vector<std::string> arguments) { return parseViewerArguments(arguments); }

TEST(ViewerOptions, ReadsEachCommandWithOptionsAnywhere) {
  struct Case {
    std::vector<std::string> arguments;
    ViewerOptions expected;
  };
  // Each expected value sets only what its arguments name. The rest keeps its defaults, so an
  // option that touches a field of another fails the comparison.
  ViewerOptions invite;
  invite.command = "invite";
  invite.site = "http://127.0.0.1:8080";
  invite.name = "Helen";
  invite.snapshot = "out.png";
  invite.snapshotAfter = 5;
  ViewerOptions install;
  install.command = "invite";
  install.install = true;
  install.passwordStdin = true;
  install.saveAs = "Desk";
  install.tokenFile = "/tmp/token";
  ViewerOptions connect;
  connect.command = "connect";
  connect.target = "Desk";
  // The address is kept as it was typed, with its colons; the wake command below gets one without
  // them, which is accepted too.
  connect.wake = "a1:b2:c3:d4:e5:f6";
  connect.maxHeight = 720;
  connect.viewport = AgentDisplay::Viewport{1600, 900};
  connect.listen = 5901;
  connect.open = true;
  ViewerOptions remove;
  remove.command = "computers";
  remove.subcommand = "remove";
  remove.target = "Desk";
  ViewerOptions list;
  // Serves two cases: "computers" alone means the same as "computers list".
  list.command = "computers";
  list.subcommand = "list";
  ViewerOptions wake;
  wake.command = "wake";
  wake.target = "a1b2c3d4e5f6";
  ViewerOptions help;
  // Asking for help lifts the need for a target: "connect" without one is refused in the next
  // test, but "connect --help" is not.
  help.command = "connect";
  help.help = true;
  // The order varies on purpose: --site comes before its command, and "Desk" stands between two
  // options of connect. A value may follow its option as the next argument or after "=", as in
  // --name=Helen.
  const Case cases[] = {
      {{"--site", "http://127.0.0.1:8080", "invite", "--name=Helen", "--snapshot", "out.png",
        "--snapshot-after", "5"},
       invite},
      {{"invite", "--install", "--password-stdin", "--save-as", "Desk", "--token-file",
        "/tmp/token"},
       install},
      {{"connect", "--wake", "a1:b2:c3:d4:e5:f6", "Desk", "--max-height", "720", "--viewport",
        "1600x900", "--listen", "5901", "--open"},
       connect},
      {{"computers", "remove", "Desk"}, remove},
      {{"computers"}, list},
      {{"computers", "list"}, list},
      {{"wake", "a1b2c3d4e5f6"}, wake},
      {{"connect", "--help"}, help},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(ViewerOptions, RefusesWhatNoCommandTakesWithOneSentence) {
  // The cases go from a missing or unknown command over wrong counts and values to options that do
  // not go together. "80x" shows that a number must be the whole value, not just its start, and
  // "-1" that a value beginning with a dash is still read as the option's value and refused for
  // its range.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Name a command; --help lists them."},
      {{"share"},
       "There is no command \"share\"; the commands are invite, connect, uninstall, computers "
       "and wake."},
      {{"connect"}, "connect takes one saved computer's name or ID."},
      {{"connect", "a", "b"}, "connect takes one saved computer's name or ID."},
      {{"wake"}, "wake takes one MAC address."},
      {{"connect", "Desk", "--max-height", "900"},
       "The height given with --max-height must be 1080, 720 or 480."},
      {{"connect", "Desk", "--viewport", "100x100"},
       "The size given with --viewport must be WIDTHxHEIGHT, from 320x200 to 8192x4320."},
      {{"connect", "Desk", "--viewport", "wide"},
       "The size given with --viewport must be WIDTHxHEIGHT, from 320x200 to 8192x4320."},
      {{"invite", "--listen", "0"},
       "The port given with --listen must be a number from 1 to 65535."},
      {{"invite", "--listen", "80x"},
       "The port given with --listen must be a number from 1 to 65535."},
      {{"invite", "--name"}, "--name needs a value."},
      {{"uninstall", "Desk", "--snapshot", "a.png"},
       "The option --snapshot is not one of uninstall's."},
      {{"invite", "--wake", "a1b2c3d4e5f6"}, "The option --wake is not one of invite's."},
      {{"invite", "--install", "--snapshot", "a.png"},
       "--install answers with the installation and serves no session, so --snapshot, --listen "
       "and --open do not go with it."},
      {{"invite", "--password-stdin"},
       "A one-off invite needs no password; --password-stdin goes with --install."},
      {{"invite", "--save-as", "Desk"}, "--save-as names what --install saves."},
      {{"connect", "Desk", "--snapshot", "a.png", "--open"},
       "--snapshot makes this program the viewer, so --open does not go with it."},
      {{"invite", "--snapshot-after", "5"},
       "--snapshot-after says when --snapshot takes its picture."},
      {{"connect", "Desk", "--snapshot", "a.png", "--snapshot-after", "-1"},
       "The time given with --snapshot-after must be a number of seconds from 0 to 3600."},
      {{"computers", "forget", "Desk"}, "Use \"computers list\" or \"computers remove NAME|ID\"."},
  };
  for (const auto& [arguments, sentence] : cases) {
    try {
      parse(arguments);
      // Reached only when parse did not throw. Without it, a line accepted by mistake would pass
      // unnoticed, as the comparison sits in the handler.
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(arguments);
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), sentence) << ::testing::PrintToString(arguments);
    }
  }
}

TEST(ViewerOptions, EveryCommandHasItsOwnHelp) {
  for (const std::string command : {"invite", "connect", "uninstall", "computers", "wake"}) {
    // rfind with position 0 can match only at the very start, so this asks whether the help begins
    // with the command's own usage line.
    EXPECT_EQ(viewerUsage(command).rfind("usage: quillmarch-viewer " + command, 0), 0u) << command;
  }
  // An empty command name gives the general help, which must point to the help of each command.
  EXPECT_NE(viewerUsage("").find("COMMAND --help"), std::string::npos);
}

// The person sees the account's name as the service has it, whatever --name says: the help
// must not promise otherwise.
TEST(ViewerOptions, HelpSaysWhatTheNameOptionDoes) {
  const std::string help = viewerUsage("invite");
  EXPECT_EQ(help.find("your name on the invite"), std::string::npos) << help;
  // The line break and the indentation are part of the text searched for, so wrapping this help
  // differently fails the test even when the words stay the same.
  EXPECT_NE(help.find("the person is shown the name\n"
                      "                       of the account your device token signs in"),
            std::string::npos)
      << help;
}

}  // namespace
