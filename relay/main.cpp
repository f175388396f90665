// quillmarch-relay: the development relay service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "RedisConnection.hpp"
#include "RelayServer.hpp"
#include "base/Memory.hpp"

namespace {

// Where the relay's package puts the helpers' web page.
constexpr std::string_view kInstalledWeb = "/usr/share/quillmarch-relay/web";

// Printed to standard output for --help, and to standard error after an unknown option or a
// missing value. The defaults in it are plain text that no code reads, so a changed default must
// be changed here as well; the web folder's path likewise repeats kInstalledWeb.
constexpr const char* kUsage =
    "usage: quillmarch-relay [OPTION]...\n"
    "\n"
    "The Quillmarch relay. People's agents, installed computers and helpers' viewers connect to it\n"
    "over WebSocket; it pairs them and passes their end-to-end encrypted traffic on unread. It also\n"
    "makes invites for signed-in helpers and serves the page behind every invite link.\n"
    "\n"
    "Where it listens\n"
    "  --listen ADDR:PORT      address and port to listen on (default 127.0.0.1:0, where port 0\n"
    "                          picks a free port; an IPv6 address goes in brackets: [::]:443).\n"
    "                          The first line on standard output is \"listening on ADDR:PORT\".\n"
    "  --public-site URL       the address people reach the relay at, used in invite links, for\n"
    "                          example https://relay.example.org (default: the listening address)\n"
    "  --tls-cert FILE         the TLS certificate chain (PEM) and\n"
    "  --tls-key FILE          its private key (PEM); with both the relay speaks HTTPS and WSS.\n"
    "                          Without them it speaks plain HTTP: run it so only behind a proxy\n"
    "                          that terminates TLS, and name that proxy with --trusted-proxy.\n"
    "  --trusted-proxy ADDR    a proxy whose X-Forwarded-For names the real client (repeatable)\n"
    "\n"
    "Who may use it\n"
    "  --accounts FILE         the helpers' accounts, a JSON file:\n"
    "                            {\"accounts\": [{\"token\": \"a long random secret\",\n"
    "                              \"name\": \"Ada Helper\", \"email\": \"ada@example.org\",\n"
    "                              \"provider\": \"local\"}]}\n"
    "                          \"token\" is the device token a helper's viewer signs in with; \"name\"\n"
    "                          is what the person is shown (\"Ada Helper wants to help you\"). Keep\n"
    "                          the file readable by the relay only.\n"
    "  --require-host-proof    installed computers must prove that they hold their key\n"
    "                          (recommended once every installed agent is current)\n"
    "  --downloads DIR         offer the agent package on the invite page: the newest regular\n"
    "                          file named quillmarch-agent*.deb in DIR, served under\n"
    "                          /downloads/NAME (only regular files directly in DIR are served)\n"
    "  --web DIR               serve the helpers' web page from DIR at / (default: the installed\n"
    "                          page, /usr/share/quillmarch-relay/web). A browser's requests to\n"
    "                          the relay's API are taken only from the relay's own site (the\n"
    "                          --public-site origin, or else the address it was reached at)\n"
    "\n"
    "Limits (the defaults suit most servers)\n"
    "  --max-connections N               connections in total (default: the descriptor limit\n"
    "                                    less a margin)\n"
    "  --max-connections-per-client N    per client address or IPv6 /64 (default 256)\n"
    "  --max-waiting-hosts N             installed computers waiting for a viewer, in total\n"
    "                                    (default: a quarter of the connection cap)\n"
    "  --max-waiting-hosts-per-client N  of those, per client address or /64 (default 32)\n"
    "  --buffer-budget-mib N             message memory for all sessions (default 512)\n"
    "  --account-budget-mib N            message memory for one account's sessions\n"
    "                                    (default: an eighth of the above)\n"
    "  --max-failed-codes N              wrong codes per client in a window (default 5); a\n"
    "                                    client that uses them up waits a window, twice as long\n"
    "                                    each time it does so again\n"
    "  --max-failed-codes-total N        wrong codes from everyone in a window (default 300);\n"
    "                                    once spent, clients that failed wait for the window\n"
    "  --max-failed-links N              unknown invite links per client in a window (default 20)\n"
    "  --failure-window SECONDS          the window of the three above (default 60)\n"
    "  --max-invites-per-account N       live invites per account (default 200)\n"
    "  --invites-per-minute N            new invites per account and minute (default 120)\n"
    "  --invite-lifetime SECONDS         how long an invite lasts (default 600)\n"
    "  --ticket-lifetime SECONDS         how long a page's connect ticket lasts (default 30)\n"
    "  --auth-timeout SECONDS            for a connection's handshakes (default 20)\n"
    "  --unpaired-timeout SECONDS        how long a link waits for its partner (default 900)\n"
    "\n"
    "Running several instances\n"
    "  --redis URL             share invites, tickets, guess counts and invite counts with other\n"
    "                          instances through Redis: redis://[:password@]host:port[/db].\n"
    "                          rediss:// (TLS) is refused: this build's hiredis has none\n"
    "  --redis-timeout MS      how long a Redis command may go unanswered before the request\n"
    "                          it serves is refused and the connection is made afresh\n"
    "                          (default 2000)\n"
    "  --instance-id NAME      this instance among the others (default: made at random)\n"
    "  --drain-timeout SECONDS with --redis, SIGTERM drains the relay: it takes no new links\n"
    "                          (/healthz answers 503), closes links waiting for a partner,\n"
    "                          lets running sessions go on this long at most (default 30),\n"
    "                          then exits. SIGINT, or SIGTERM without --redis, stops it at once\n"
    "  --internal-listen ADDR:PORT  where the other instances join their links with this\n"
    "                          one's (a private network only)\n"
    "  --internal-advertise HOST:PORT  the address the others dial (default: the bound one)\n"
    "  --cluster-secret-file FILE  the secret instances show each other: one line, a file of\n"
    "                          the relay's user readable by nobody else; needed with\n"
    "                          --internal-listen\n"
    "  GET /healthz            200 while the relay takes links and its Redis answers, else 503\n"
    "\n"
    "Other\n"
    "  --help                  this text\n"
    "  --version               the relay's version\n"
    "\n"
    "Log lines (one per pairing and close) go to standard output.\n";

// "ADDR:PORT" (an IPv6 address in brackets) into the options; false when it is not one.
bool splitListen(std::string_view text, RelayServerOptions& options) {
  // The last colon splits the text, so the colons inside an IPv6 address stay with the address:
  // "[::]:443" gives "[::]" and "443". A text with no colon has no port and is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string address(text.substr(0, colon));
  // The brackets only set an IPv6 address apart from the port, so they are dropped: "[::]" becomes
  // "::". Whether the rest is a real address is not checked here.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // The port must be decimal digits and nothing else; from_chars reports a bad one as a code.
  const std::string_view digits = text.substr(colon + 1);
  const char* const end = digits.data() + digits.size();
  // The 16-bit type sets the upper limit, since from_chars reports a larger number as out of
  // range. "443" is taken; "65536", "80x" (parsing stops before the x) and an empty port are
  // refused.
  std::uint16_t port = 0;
  const auto [stop, error] = std::from_chars(digits.data(), end, port);
  if (error != std::errc() || stop != end) return false;
  // Written only after the port has parsed, so a refused text leaves the options as they were.
  options.address = address;
  options.port = port;
  return true;
}

// The cluster secret: a regular file of this user's that nobody else may read or write, one
// line of at least 16 characters; none, and why, otherwise.
std::optional<std::string> readSecretFile(const std::string& path, std::string& error) {
  constexpr std::size_t kMaxSecret = 4096;
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link. The checks below use
  // this descriptor and not the path, so they judge the very file that is read, even if the path
  // comes to name another one in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  // fstat runs only when the open succeeded. Both failures end here, so the descriptor is closed
  // only if there is one.
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) ::close(fd);
    error = "cannot read the cluster secret file " + path;
    return std::nullopt;
  }
  // The mask 077 covers all permission bits of group and others: mode 0600 leaves 0 and passes,
  // while 0640 leaves 040 and is refused. The owner must be the user the relay runs as, so a file
  // owned by root is refused for a relay running under its own user.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    ::close(fd);
    error = "the cluster secret file " + path +
            " must be a regular file of the relay's user that nobody else can read (chmod 600)";
    return std::nullopt;
  }
  std::string text(kMaxSecret + 1, '\0');
  const auto got = ::read(fd, text.data(), text.size());
  ::close(fd);
  // Cuts the buffer to what was read; with the NUL filler still at the end, the loop below would
  // find no line break to strip. A failed read (-1) and an empty file (0) both leave an empty
  // text, which the length check then refuses.
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Counted without the line break at the end: 16 characters and a newline pass, 15 and a newline
  // do not.
  if (text.size() < 16 || text.size() > kMaxSecret) {
    error = "the cluster secret in " + path + " must be one line of 16 to 4096 characters";
    return std::nullopt;
  }
  return text;
}

// A whole decimal number of at least `least`; false when the text is not one.
bool number(std::string_view text, std::size_t least, std::size_t& out) {
  const char* const end = text.data() + text.size();
  // For an unsigned target from_chars takes digits only, so "-1", "+5" and " 5" are all refused,
  // and a number too large for size_t comes back as an error.
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  // Requiring `stop` to be the end refuses trailing text such as "10s". `out` may have been
  // written even when the answer is false, as with "0" where `least` is 1, so it counts only after
  // true.
  return error == std::errc() && stop == end && !text.empty() && out >= least;
}

// The options that take a number, each with its smallest sensible value.
bool numberOption(std::string_view arg, std::size_t n, RelayServerOptions& options) {
  using std::chrono::seconds;
  // The result tells whether `arg` is one of these options, not whether `n` suits it; main checks
  // the number first and also uses the result to tell a bad value from an unknown option. The two
  // budgets are given in MiB and kept in bytes, so 512 becomes 512 << 20 = 536870912.
  if (arg == "--max-connections")
    options.maxConnections = n;
  else if (arg == "--max-connections-per-client")
    options.maxConnectionsPerClient = n;
  else if (arg == "--max-waiting-hosts")
    options.maxWaitingHosts = n;
  else if (arg == "--max-waiting-hosts-per-client")
    options.maxWaitingHostsPerClient = n;
  else if (arg == "--buffer-budget-mib")
    options.bufferBudget = n << 20;
  else if (arg == "--account-budget-mib")
    options.accountBufferBudget = n << 20;
  else if (arg == "--max-failed-codes")
    options.maxFailedCodes = static_cast<int>(n);
  else if (arg == "--max-failed-codes-total")
    options.maxFailedCodesTotal = static_cast<int>(n);
  else if (arg == "--max-failed-links")
    options.maxFailedLinks = static_cast<int>(n);
  else if (arg == "--failure-window")
    options.failureWindow = seconds(n);
  else if (arg == "--max-invites-per-account")
    options.maxInvitesPerAccount = n;
  else if (arg == "--invites-per-minute")
    options.invitesPerMinute = n;
  else if (arg == "--invite-lifetime")
    options.inviteLifetime = seconds(n);
  else if (arg == "--ticket-lifetime")
    options.ticketLifetime = seconds(n);
  else if (arg == "--auth-timeout")
    options.authTimeout = seconds(n);
  else if (arg == "--unpaired-timeout")
    options.unpairedTimeout = seconds(n);
  else if (arg == "--drain-timeout")
    options.drainTimeout = seconds(n);
  else if (arg == "--redis-timeout")
    options.redisTimeout = std::chrono::milliseconds(n);
  else
    return false;
  return true;
}

}  // namespace

// Reads the command line into the options, then runs the server on this one thread until a signal
// stops it. The exit status is 0 after --help, --version or a normal stop, 2 for a bad command
// line, and 1 when an exception ends the setup or the running server.
int main(int argc, char** argv) {
  memory::keepLargeBuffersInHeap();
  RelayServerOptions options;
  // Like the agent's fixed places, the installed page lies under one root folder, which only
  // tests move.
  const char* root = std::getenv("QUILLMARCH_ROOT");
  // Set before the options are read, so that --web can replace it. With the variable unset the
  // root is empty and the path is kInstalledWeb itself; with "/tmp/t" it is
  // "/tmp/t/usr/share/quillmarch-relay/web". The test for null is needed because a std::string
  // cannot be made from a null pointer.
  options.web = std::string(root ? root : "") + std::string(kInstalledWeb);
  // Arguments are handled strictly in order, and the first bad one ends the program: a --help
  // after a bad --listen is not reached. When an option that sets a single value is repeated, the
  // last one counts.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("quillmarch-relay %s\n", QUILLMARCH_VERSION);
      return 0;
    }
    if (arg == "--require-host-proof") {
      options.requireHostProof = true;
      continue;
    }
    // The options without a value have been dealt with above, so whatever gets here must be
    // followed by one. The value is taken as it stands, even if it begins with dashes.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "quillmarch-relay: %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    // Moves `i` on to the value, so the loop's own step goes to the next option. From here on the
    // option's name is argv[i - 1], as the messages below use it.
    const std::string value = argv[++i];
    try {
      if (arg == "--listen") {
        if (!splitListen(value, options)) {
          std::fprintf(stderr, "quillmarch-relay: bad --listen %s\n", value.c_str());
          return 2;
        }
      } else if (arg == "--accounts") {
        // The file is read here, while the command line is parsed, so an exception it raises is
        // reported by the catch below with exit status 2, before the server is made.
        options.accounts = RelayServer::readAccounts(value);
      } else if (arg == "--public-site") {
        options.publicSite = value;
      } else if (arg == "--tls-cert") {
        options.tlsCertificate = value;
      } else if (arg == "--tls-key") {
        options.tlsKey = value;
      } else if (arg == "--downloads") {
        options.downloads = value;
      } else if (arg == "--web") {
        options.web = value;
      } else if (arg == "--redis") {
        std::string error;
        // Parsed here only to refuse a bad URL at startup with a reason; the result is dropped and
        // the option keeps the text. Whether `options.redis` is set also decides below if SIGTERM
        // drains the relay.
        if (!RedisConnection::parse(value, error)) {
          std::fprintf(stderr, "quillmarch-relay: bad --redis: %s\n", error.c_str());
          return 2;
        }
        options.redis = value;
      } else if (arg == "--internal-listen") {
        // splitListen writes to the address and port of the options it is given. A scratch object
        // takes them here, because passing `options` would overwrite the public listening address.
        RelayServerOptions inside;
        if (!splitListen(value, inside)) {
          std::fprintf(stderr, "quillmarch-relay: bad --internal-listen %s\n", value.c_str());
          return 2;
        }
        options.internalAddress = inside.address;
        options.internalPort = inside.port;
      } else if (arg == "--internal-advertise") {
        options.internalAdvertise = value;
      } else if (arg == "--cluster-secret-file") {
        std::string error;
        const auto secret = readSecretFile(value, error);
        if (!secret) {
          std::fprintf(stderr, "quillmarch-relay: %s\n", error.c_str());
          return 2;
        }
        options.clusterSecret = *secret;
      } else if (arg == "--instance-id") {
        options.instanceId = value;
      } else if (arg == "--trusted-proxy") {
        // Adds to the list where the other options replace their value, which is what makes this
        // one repeatable.
        options.trustedProxies.push_back(value);
      } else if (std::size_t n = 0; number(value, 1, n) && numberOption(arg, n, options)) {
        // taken
      } else if (numberOption(arg, 1, options)) {
        // Reached when the option is a known one but its value is not a whole number of at least
        // 1. The call with 1 in the condition only asks whether the name is known; the 1 it stores
        // does no harm, since the program ends here. So "--max-failed-codes 0" is reported as a
        // bad value, and "--no-such 5" as an unknown option.
        std::fprintf(stderr, "quillmarch-relay: bad %s %s\n", argv[i - 1], value.c_str());
        return 2;
      } else {
        std::fprintf(stderr, "quillmarch-relay: unknown option %s\n%s", argv[i - 1], kUsage);
        return 2;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quillmarch-relay: %s\n", e.what());
      return 2;
    }
  }
  // Checked after the loop because the two may come in either order. Both or neither is accepted;
  // one alone ends the program, so a forgotten key does not quietly lead to plain HTTP.
  if (options.tlsCertificate.has_value() != options.tlsKey.has_value()) {
    std::fprintf(stderr, "quillmarch-relay: --tls-cert and --tls-key go together\n");
    return 2;
  }
  // Flushed line by line, because standard output is buffered in blocks when it goes to a pipe or
  // file, and lines would otherwise show up late or be lost if the process is killed.
  options.log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  try {
    // Declared before the server and the signal set, which both use it, so that it is destroyed
    // after them.
    boost::asio::io_context io;
    RelayServer server(io, options);
    server.start();
    // Printed after start(), and with the server's own answer instead of the option's text, so
    // that whoever started the relay with port 0 can read the real port here. The flush lets a
    // program waiting on a pipe see the line at once.
    std::printf("listening on %s\n", server.listening().c_str());
    std::fflush(stdout);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler runs inside io.run() as an ordinary callback, not in signal context, so it may
    // call the server freely. Its references stay valid because run() returns before this block's
    // variables go.
    signals.async_wait([&](boost::system::error_code ec, int signal) {
      // An error means that the wait was cancelled, not that a signal came.
      if (ec) return;
      // Alone, the relay stops at once as it always has; an instance among others drains, so
      // that its load balancer moves new links elsewhere while its sessions finish.
      if (signal == SIGINT || !options.redis) return io.stop();
      // drain() gets the stop as a callback and the handler returns, so the loop keeps serving the
      // running sessions meanwhile; io.run() returns once the callback has been called.
      server.drain([&] { io.stop(); });
      // A second signal during the drain ends it at once.
      signals.async_wait([&](boost::system::error_code again, int) {
        // A wait delivers one signal only, hence this second one. Here SIGINT and SIGTERM count
        // the same.
        if (!again) io.stop();
      });
    });
    // By default, writing to a pipe or connection whose other end has closed can kill the whole
    // process with SIGPIPE. Ignored, the write fails with an error instead, and only that one peer
    // is concerned.
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
  } catch (const std::exception& e) {
    // Also catches what a handler throws, since io.run() passes exceptions on to its caller. The
    // relay then ends instead of carrying on.
    std::fprintf(stderr, "quillmarch-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
