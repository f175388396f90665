/*
 * Turns the program's arguments into a ViewerOptions and holds the help texts. Parsing goes in
 * three stages. One pass separates words from options, asking the tables which options take the
 * next argument. Then the command and each option are checked against the same tables, and apply()
 * converts and stores the values. Last come the rules on the words and on options that exclude or
 * need each other. A request for help skips only that last stage, so an unknown command or a bad
 * value is still an error beside --help.
 */
#include "ViewerOptions.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace {

// Options every command takes, and those of each command; `true` when it takes a value.
const std::map<std::string, bool> kGlobal = {{"--site", true}, {"--token-file", true}};
// Also the list of commands that exist, so one without options still needs its empty entry. A new
// option needs a branch in apply() as well, which passes over names it does not know without an
// error.
const std::map<std::string, std::map<std::string, bool>> kCommands = {
    {"invite",
     {{"--install", false},
      {"--name", true},
      {"--password-stdin", false},
      {"--save-as", true},
      {"--listen", true},
      {"--open", false},
      {"--snapshot", true},
      {"--snapshot-after", true}}},
    {"connect",
     {{"--wake", true},
      {"--max-height", true},
      {"--viewport", true},
      {"--password-stdin", false},
      {"--listen", true},
      {"--open", false},
      {"--snapshot", true},
      {"--snapshot-after", true}}},
    {"uninstall", {{"--password-stdin", false}}},
    {"computers", {}},
    {"wake", {}},
};

// The whole text must be one decimal number that fits an int: "5s", "+5", " 5", the empty text and
// 99999999999 all give none. A minus sign is accepted, so callers check the lower bound
// themselves.
std::optional<int> number(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

// Splits at the first "x": "1280x720" gives 1280 and 720, while "1280x720x2" fails because "720x2"
// is no number. The range is not checked here; both numbers go to Viewport::make.
std::optional<AgentDisplay::Viewport> viewportOf(const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  const auto width = number(text.substr(0, x)), height = number(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return AgentDisplay::Viewport::make(*width, *height);
}

// While the command is still unknown, the tables of all commands are searched, so in "--listen
// 5901 connect NAME" the port is not mistaken for the command. This needs an option shared by
// several commands to have the same flag in each. An unknown option counts as taking no value and
// is refused later.
bool takesValue(const std::string& command, const std::string& option) {
  if (auto it = kGlobal.find(option); it != kGlobal.end()) return it->second;
  for (const auto& [name, options] : kCommands) {
    if (!command.empty() && name != command) continue;
    if (auto it = options.find(option); it != options.end()) return it->second;
  }
  return false;
}

// Expects an option the parser has already found in the tables. A repeated option overwrites the
// earlier value, so the last one wins, but each value is checked in turn.
void apply(ViewerOptions& out, const std::string& option, const std::string& value) {
  if (option == "--site") {
    out.site = value;
  } else if (option == "--token-file") {
    out.tokenFile = value;
  } else if (option == "--install") {
    out.install = true;
  } else if (option == "--password-stdin") {
    out.passwordStdin = true;
  } else if (option == "--open") {
    out.open = true;
  } else if (option == "--name") {
    // "--name=" arrives here as an empty value.
    if (value.empty()) throw UsageError("The name given with --name is empty.");
    out.name = value;
  } else if (option == "--save-as") {
    if (value.empty()) throw UsageError("The name given with --save-as is empty.");
    out.saveAs = value;
  } else if (option == "--wake") {
    // Kept as typed; connect() checks the address before it uses it.
    out.wake = value;
  } else if (option == "--snapshot") {
    if (value.empty()) throw UsageError("The file given with --snapshot is empty.");
    out.snapshot = value;
  } else if (option == "--snapshot-after") {
    const auto seconds = number(value);
    // The test for no number comes first, since the others read the value. Both 0 and 3600 are
    // accepted.
    if (!seconds || *seconds < 0 || *seconds > 3600) {
      throw UsageError(
          "The time given with --snapshot-after must be a number of seconds from 0 to 3600.");
    }
    out.snapshotAfter = seconds;
  } else if (option == "--listen") {
    const auto port = number(value);
    // 0 is refused although it stands for a free port when the listener is opened: leaving out
    // --listen is how to ask for that.
    if (!port || *port < 1 || *port > 65535) {
      throw UsageError("The port given with --listen must be a number from 1 to 65535.");
    }
    out.listen = port;
  } else if (option == "--max-height") {
    const auto height = number(value);
    if (!height || !AgentDisplay::validHeight(*height)) {
      throw UsageError("The height given with --max-height must be 1080, 720 or 480.");
    }
    out.maxHeight = height;
  } else if (option == "--viewport") {
    // Stored before it is tested, which does no harm because the throw abandons the whole result.
    out.viewport = viewportOf(value);
    if (!out.viewport) {
      throw UsageError(
          "The size given with --viewport must be WIDTHxHEIGHT, from 320x200 to 8192x4320.");
    }
  }
}

}  // namespace

// Collects the options first and judges them after the loop, because the command that decides
// which are allowed may come behind them.
ViewerOptions parseViewerArguments(const std::vector<std::string>& arguments) {
  ViewerOptions out;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      out.help = true;
      continue;
    }
    // A lone "--" and words with a single dash, such as "-x", count as plain words; "--" does not
    // end the options.
    if (argument.rfind("--", 0) != 0 || argument == "--") {
      positional.push_back(argument);
      // The first plain word is the command; the later ones are sorted out below, once it is
      // known.
      if (out.command.empty() && positional.size() == 1) out.command = argument;
      continue;
    }
    const auto equals = argument.find('=');
    // Only the first "=" splits, so "--name=a=b" gives the value "a=b". Without one, find()
    // returns npos and substr() keeps the whole argument.
    const std::string option = argument.substr(0, equals);
    if (equals != std::string::npos) {
      options.emplace_back(option, argument.substr(equals + 1));
    } else if (takesValue(out.command, option)) {
      // The next argument is taken whatever it looks like: "--name --help" sets the name to
      // "--help" and asks for no help.
      if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value.");
      options.emplace_back(option, arguments[++i]);
    } else {
      options.emplace_back(option, std::string());
    }
  }
  // Must come before the options are checked: kCommands.at() below would throw out_of_range for an
  // unknown command.
  if (!out.command.empty() && !kCommands.contains(out.command)) {
    throw UsageError("There is no command \"" + out.command +
                     "\"; the commands are invite, connect, uninstall, computers and wake.");
  }
  for (const auto& [option, value] : options) {
    // Without a command only the global options are known.
    const bool known = kGlobal.contains(option) ||
                       (!out.command.empty() && kCommands.at(out.command).contains(option));
    if (!known) {
      throw UsageError(out.command.empty()
                           ? "The option " + option + " is not known here."
                           : "The option " + option + " is not one of " + out.command + "'s.");
    }
    apply(out, option, value);
  }
  // Leaves before the words are counted, so "connect --help" needs no computer.
  if (out.help) return out;
  // From here on there is a first plain word, which the copy below relies on when it skips one
  // element.
  if (out.command.empty()) throw UsageError("Name a command; --help lists them.");

  // The words after the command.
  const std::vector<std::string> rest(positional.begin() + 1, positional.end());
  const std::string& command = out.command;
  if (command == "invite") {
    if (!rest.empty()) throw UsageError("invite takes no other words than its options.");
    // --snapshot-after is not named here; without --snapshot it is caught further down.
    if (out.install && (out.snapshot || out.listen || out.open)) {
      throw UsageError(
          "--install answers with the installation and serves no session, so --snapshot, "
          "--listen and --open do not go with it.");
    }
    if (out.saveAs && !out.install) throw UsageError("--save-as names what --install saves.");
    if (out.passwordStdin && !out.install) {
      throw UsageError("A one-off invite needs no password; --password-stdin goes with --install.");
    }
  } else if (command == "connect" || command == "uninstall" || command == "wake") {
    // Only the count is checked; the commands find out later whether the name, ID or address is
    // usable.
    if (rest.size() != 1) {
      throw UsageError(command == "wake" ? "wake takes one MAC address."
                                         : command + " takes one saved computer's name or ID.");
    }
    out.target = rest.front();
  } else if (command == "computers") {
    // A bare "computers" means "computers list".
    out.subcommand = rest.empty() ? "list" : rest.front();
    // Accepted with nothing more to store. "computers list NAME" has two words and falls through
    // to the error.
    if (out.subcommand == "list" && rest.size() <= 1) {
    } else if (out.subcommand == "remove" && rest.size() == 2) {
      out.target = rest[1];
    } else {
      throw UsageError("Use \"computers list\" or \"computers remove NAME|ID\".");
    }
  }
  // Needed only for invite and connect, as the tables refuse both options elsewhere.
  if (out.snapshotAfter && !out.snapshot) {
    throw UsageError("--snapshot-after says when --snapshot takes its picture.");
  }
  if (out.snapshot && out.open) {
    throw UsageError("--snapshot makes this program the viewer, so --open does not go with it.");
  }
  return out;
}

// An empty or unrecognised command gets the top-level text. The texts are written by hand, so a
// change to kCommands or to a limit in apply() has to be repeated here.
std::string viewerUsage(const std::string& command) {
  const std::string global =
      "\nEvery command takes --site URL (else QUILLMARCH_SITE, else the built-in site) and\n"
      "--token-file FILE (else the device token in QUILLMARCH_TOKEN).\n";
  // Shared by invite and connect, whose tables both hold these four options.
  const std::string serving =
      "  --listen PORT        bridge one VNC viewer on 127.0.0.1:PORT (default: a free port)\n"
      "  --open               start vncviewer on the bridge, when it is installed\n"
      "  --snapshot FILE.png  be the viewer: save a picture of the screen once it has\n"
      "                       settled (no change for a moment), then end\n"
      "  --snapshot-after S   take that picture S seconds after the session starts instead\n";
  if (command == "invite") {
    return "usage: quillmarch-viewer invite [--install] [--name NAME] [--password-stdin]\n"
           "                                [--save-as NAME] [--listen PORT] [--open]\n"
           "                                [--snapshot FILE.png [--snapshot-after S]]\n"
           "Makes an invite, prints its code and link, waits for the person, prints the\n"
           "security check to compare aloud, and reports whether they allowed.\n"
           "  --install            offer unattended access instead of a session; asks the\n"
           "                       access password twice, then saves the computer\n"
           "  --name NAME          the name sent with the invite request (default: your\n"
           "                       account's full name here); the person is shown the name\n"
           "                       of the account your device token signs in, as the\n"
           "                       service has it, and not this one\n"
           "  --password-stdin     read the password as one line from standard input\n"
           "  --save-as NAME       the name to save the installed computer under\n" +
           serving + global;
  }
  if (command == "connect") {
    return "usage: quillmarch-viewer connect NAME|ID [--wake MAC] [--max-height 1080|720|480]\n"
           "                                 [--viewport WxH] [--password-stdin]\n"
           "                                 [--listen PORT] [--open]\n"
           "                                 [--snapshot FILE.png [--snapshot-after S]]\n"
           "Reaches a saved computer with its access password.\n"
           "  --wake MAC           wake the computer on the local network when it sleeps\n"
           "  --max-height H       the largest picture height wanted\n"
           "  --viewport WxH       your window's size\n"
           "  --password-stdin     read the password as one line from standard input\n" +
           serving + global;
  }
  if (command == "uninstall") {
    return "usage: quillmarch-viewer uninstall NAME|ID [--password-stdin]\n"
           "Removes unattended access from a saved computer and reports its answer.\n" +
           global;
  }
  if (command == "computers") {
    return "usage: quillmarch-viewer computers [list]\n"
           "       quillmarch-viewer computers remove NAME|ID\n"
           "Lists the saved computers, or forgets one (the computer keeps its access).\n" +
           global;
  }
  if (command == "wake") {
    return "usage: quillmarch-viewer wake MAC\n"
           "Sends a Wake-on-LAN packet for MAC on the local networks.\n";
  }
  return "usage: quillmarch-viewer COMMAND [OPTIONS]\n"
         "  invite      make an invite and serve the session, or --install unattended access\n"
         "  connect     reach a saved computer\n"
         "  uninstall   remove unattended access from a saved computer\n"
         "  computers   list or remove saved computers\n"
         "  wake        send a Wake-on-LAN packet\n"
         "COMMAND --help tells more.\n" +
         global;
}
