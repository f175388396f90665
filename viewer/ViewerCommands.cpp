/*
 * Carries out one checked command line: run() picks the command, which ends with an exit status or
 * an exception. The commands that open a session (an invite without `install`, and connect)
 * prepare their listener first, then get a link through the relay and hand it to serveSession for
 * the rest. Installing and uninstalling use the link once, close it and then update the saved
 * list. That list is loaded afresh for each change, so the commands share no state in memory.
 */
#include "ViewerCommands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ComputersStore.hpp"
#include "Credentials.hpp"
#include "TerminalText.hpp"
#include "ViewerSession.hpp"
#include "base/Async.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/Timers.hpp"
#include "relay/RelayLink.hpp"
#include "relay/ShareInvite.hpp"
#include "relay/ShareRelay.hpp"
#include "unattended/Unattended.hpp"
#include "wake/AgentWake.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDeclined = "They declined. Nothing was shared.";
// invite() compares this word for word with the text of an install error, so a change of wording
// changes which errors count as a refusal.
constexpr const char* kInstallDeclined = "They declined. Nothing was installed.";

// The first one given wins: --site, then QUILLMARCH_SITE, then the built-in site. A variable set
// to nothing counts as unset.
std::string siteFor(const ViewerOptions& options) {
  if (options.site) return *options.site;
  const char* site = std::getenv("QUILLMARCH_SITE");
  return site && *site ? std::string(site) : ShareRelay::defaultSite();
}

// The helper's name as the computer's person sees it: the account's full name, else the login.
std::string viewerName() {
  if (const passwd* user = ::getpwuid(::getuid())) {
    std::string gecos = user->pw_gecos ? user->pw_gecos : "";
    // The full name ends at the first comma: "Front Desk,Room 4" gives "Front Desk". Without a
    // comma find() returns npos and substr() keeps the whole text.
    gecos = gecos.substr(0, gecos.find(','));
    if (!gecos.empty()) return gecos;
    if (user->pw_name && *user->pw_name) return user->pw_name;
  }
  // Reached when the account has no entry, or one with both names empty.
  return "Quillmarch viewer";
}

ServeOptions serveOptions(const ViewerOptions& options) {
  return {options.listen, options.open, options.snapshot, options.snapshotAfter};
}

// A spinner with the time waited, on a terminal only: standard error is where people look,
// and a log or a script reading standard output sees none of it.
asio::awaitable<void> spinner() {
  static const char* const kFrames[] = {"|", "/", "-", "\\"};
  const Clock::time_point start = Clock::now();
  // The loop has no end of its own; waitForPartner stops waiting once the reader is done. At 250
  // ms a step the four frames make one turn a second.
  for (int i = 0;; ++i) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    std::fprintf(stderr, "\r%s waiting for them to open the invite… %lld s", kFrames[i % 4],
                 static_cast<long long>(waited.count()));
    std::fflush(stderr);
    co_await async::sleepFor(std::chrono::milliseconds(250));
  }
}

// Reads the relay's messages until the person has joined. One task reads for the whole wait:
// a cancelled read would close the link.
asio::awaitable<void> waitForPartner(RelayLink& link) {
  auto reading = [&]() -> asio::awaitable<void> {
    for (;;) {
      const json message = co_await link.readMessage();
      // Messages of other types are dropped. A failed read leaves as an exception.
      if (jsonInput::text(message, "type") == "paired") co_return;
    }
  };
  // Without a terminal on standard error the reader runs alone, so no carriage returns or escape
  // sequences reach a log.
  if (!::isatty(STDERR_FILENO)) co_return co_await reading();
  try {
    // The spinner never returns, so a normal finish here means that "paired" has arrived.
    co_await async::firstOf(reading(), spinner());
  } catch (...) {
    // Returns to the start of the line and erases it, so that an error printed later does not land
    // on the spinner's text.
    std::fputs("\r\033[K", stderr);
    throw;
  }
  std::fputs("\r\033[K", stderr);
}

// Local work comes first (the token, then the password or the session's listener), so that a
// failure there comes before an invite exists. Then the order is fixed: the person joins, the link
// is secured, and only then is the answer read. A decline returns 1.
asio::awaitable<int> invite(const ViewerOptions& options) {
  const std::string site = siteFor(options);
  const std::string token = Credentials::deviceToken(options.tokenFile.value_or(""));
  SecretString password;
  if (options.install) password = Credentials::password(options.passwordStdin, true);
  // Filled exactly when no installation was asked for; the session path at the end relies on that.
  std::optional<PreparedSession> prepared;
  if (!options.install) {
    prepared = prepareSession(co_await asio::this_coro::executor, serveOptions(options));
  }
  const std::string name = options.name.value_or(viewerName());
  std::optional<std::string> purpose;
  if (options.install) purpose = "install";

  const ShareInvite made = co_await ShareRelay::createInvite(site, token, name, purpose);
  say("code: " + made.codeForReading());
  say("link: " + made.link);
  const std::shared_ptr<RelayLink> link = co_await ShareRelay::connectViewer(site, made);
  co_await waitForPartner(*link);
  const std::optional<std::string> anyComputer;
  co_await link->secureAsViewer(anyComputer);
  // Printed before the answer is read, so the helper can compare it before anything is allowed.
  say("security check: " + link->checkCode().value_or(""));

  if (options.install) {
    InstalledComputer installed;
    try {
      installed = co_await Unattended::install(*link, password.str());
    } catch (const ShareError& e) {
      // Only this sentence means a refusal; any other ShareError goes on to the caller.
      if (e.description() != kInstallDeclined) throw;
      link->close();
      say(std::string("declined: ") + kInstallDeclined);
      co_return 1;
    }
    link->close();
    // Loaded only now, after the long wait, so that little time lies between reading the list and
    // saving it back.
    const ComputersStore store(ComputersStore::defaultPath());
    auto computers = store.load();
    const SavedComputer saved = addComputer(
        computers, {options.saveAs.value_or(installed.name), installed.id, site, installed.os, ""});
    store.save(computers);
    say("installed: " + saved.name + " (" + saved.id + ")");
    co_return 0;
  }

  for (;;) {
    // Anything but "allow" or "decline" is ignored and the wait goes on.
    const json answer = co_await link->readMessage();
    const auto type = jsonInput::text(answer, "type");
    if (type == "allow") break;
    if (type == "decline") {
      link->close();
      say("declined: " + jsonInput::text(answer, "reason").value_or(kDeclined));
      co_return 1;
    }
  }
  say("allowed");
  // `prepared` has a value here, because each path through the install branch has returned or
  // thrown.
  co_return co_await serveSession(link, std::move(*prepared));
}

// The saved computer a command names, or an ID of a computer that was never saved.
SavedComputer computerNamed(const std::string& key) {
  const auto computers = ComputersStore(ComputersStore::defaultPath()).load();
  if (auto found = findComputer(computers, key)) return *found;
  // A saved entry goes before reading `key` as an ID. A bare ID gets no site, so reach() falls
  // back on siteFor().
  if (Unattended::isHostId(key)) return {key, key, "", "", ""};
  throw ShareError("There is no saved computer named " + key +
                   "; \"quillmarch-viewer computers\" lists them.");
}

// The password-checked link to an installed computer, for `action` ("screen", "uninstall").
asio::awaitable<std::shared_ptr<RelayLink>> reach(const ViewerOptions& options,
                                                  const SavedComputer& computer,
                                                  const std::string& action) {
  // || binds tighter than ?:, so siteFor() is asked when --site is given or the computer was saved
  // without a site. QUILLMARCH_SITE therefore does not override a saved site.
  const std::string site = options.site || computer.site.empty() ? siteFor(options) : computer.site;
  const std::string token = Credentials::deviceToken(options.tokenFile.value_or(""));
  const SecretString password = Credentials::password(options.passwordStdin, false);
  const std::string name = viewerName();
  const std::optional<int> maxHeight = action == "screen" ? options.maxHeight : std::nullopt;
  const std::optional<AgentDisplay::Viewport> viewport =
      action == "screen" ? options.viewport : std::nullopt;
  // Holds this coroutine's locals by reference, so it may run only while reach() is waiting for
  // it. Each call starts a new connection.
  std::function<asio::awaitable<std::shared_ptr<RelayLink>>()> attempt = [&] {
    return Unattended::connectInstalled(site, token, computer.id, password.str(), name, action,
                                        maxHeight, viewport);
  };
  if (!options.wake) co_return co_await attempt();
  // Owns a copy of the address as typed: connect() checked that it can be normalised but did not
  // keep the result.
  std::function<std::optional<std::string>()> mac = [wake = *options.wake] {
    return std::optional<std::string>(wake);
  };
  co_return co_await AgentWake::connect<std::shared_ptr<RelayLink>>(std::move(mac),
                                                                    std::move(attempt));
}

// Checks the address, finds the computer and opens the listener before reach(), so that these fail
// before the password is read or the computer is contacted.
asio::awaitable<int> connect(const ViewerOptions& options) {
  if (options.wake && !AgentWake::normalizedMac(*options.wake)) {
    throw UsageError("The Wake-on-LAN MAC address is invalid.");
  }
  const SavedComputer computer = computerNamed(options.target);
  PreparedSession prepared =
      prepareSession(co_await asio::this_coro::executor, serveOptions(options));
  const std::string action = "screen";
  const std::shared_ptr<RelayLink> link = co_await reach(options, computer, action);
  say("connected to " + computer.name + " (" + computer.id + ")");
  co_return co_await serveSession(link, std::move(prepared));
}

asio::awaitable<int> uninstall(const ViewerOptions& options) {
  const SavedComputer computer = computerNamed(options.target);
  const std::string action = "uninstall";
  const std::shared_ptr<RelayLink> link = co_await reach(options, computer, action);
  // The request travelled with the connection as `action`, so nothing more is sent over the link.
  link->close();
  const ComputersStore store(ComputersStore::defaultPath());
  auto computers = store.load();
  // Goes by the ID, not by what was typed. The result is ignored, since a computer reached by a
  // bare ID may have no entry.
  removeComputer(computers, computer.id);
  store.save(computers);
  say("removed: " + computer.name + " (" + computer.id + ")");
  co_return 0;
}

int computers(const ViewerOptions& options) {
  const ComputersStore store(ComputersStore::defaultPath());
  auto list = store.load();
  if (options.subcommand == "remove") {
    const auto removed = removeComputer(list, options.target);
    if (!removed) {
      throw ShareError("There is no saved computer named " + options.target + ".");
    }
    store.save(list);
    say("forgotten: " + removed->name + " (" + removed->id + ")");
    return 0;
  }
  if (list.empty()) {
    // On standard error: a script reading the list sees an empty one.
    std::fprintf(stderr,
                 "No computers are saved yet; \"quillmarch-viewer invite --install\" adds one.\n");
    return 0;
  }
  // Tabs separate the columns, so none may come from a field.
  using TerminalText::printable;
  for (const auto& c : list) {
    // Each field is cleaned by itself because say() keeps tabs: a name made of "a", a tab and "b"
    // comes out as "ab", and the line still has four columns.
    say(printable(c.name) + "\t" + printable(c.id) + "\t" + printable(c.os) + "\t" +
        printable(c.site));
  }
  return 0;
}

int wake(const ViewerOptions& options) {
  const auto mac = AgentWake::normalizedMac(options.target);
  if (!mac) throw UsageError("The Wake-on-LAN MAC address is invalid.");
  AgentWake::send(*mac);
  say("wake signal sent to " + *mac);
  return 0;
}

}  // namespace

namespace ViewerCommands {

// Takes `options` by value: the commands refer to it across their waits, and this task's frame
// keeps it alive until they finish.
asio::awaitable<int> run(ViewerOptions options) {
  if (options.command == "invite") co_return co_await invite(options);
  if (options.command == "connect") co_return co_await connect(options);
  if (options.command == "uninstall") co_return co_await uninstall(options);
  if (options.command == "computers") co_return computers(options);
  // Only "wake" remains, as the parser refuses unknown commands. `help` is not looked at here, so
  // the caller must answer it first; with --help the command may even be empty.
  co_return wake(options);
}

}  // namespace ViewerCommands
