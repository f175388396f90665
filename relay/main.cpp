// quillmarch-relay: the development relay service.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "RelayServer.hpp"
#include "base/Memory.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quillmarch-relay [--listen ADDR:PORT] [--accounts FILE] [--public-site URL]\n"
    "                        [--tls-cert FILE --tls-key FILE] [--require-host-proof]\n"
    "                        [--trusted-proxy ADDR]... [--max-connections N]\n"
    "                        [--max-connections-per-client N] [--buffer-budget-mib N]\n"
    "                        [--account-budget-mib N]\n"
    "                        [--max-failed-codes N] [--max-failed-codes-total N]\n"
    "                        [--max-failed-links N] [--failure-window SECONDS]\n"
    "                        [--max-invites-per-account N]\n"
    "                        [--invites-per-minute N] [--invite-lifetime SECONDS]\n"
    "                        [--auth-timeout SECONDS] [--unpaired-timeout SECONDS]\n"
    "\n"
    "Pairs agent, installed-computer and viewer links over WebSocket and answers invite\n"
    "requests. Listens on 127.0.0.1:0 by default (port 0 picks a free port); the first line on\n"
    "standard output is 'listening on ADDR:PORT'.\n";

// "ADDR:PORT" (an IPv6 address in brackets) into the options; false when it is not one.
bool splitListen(std::string_view text, RelayServerOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string address(text.substr(0, colon));
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // The port must be decimal digits and nothing else; from_chars reports a bad one as a code.
  const std::string_view digits = text.substr(colon + 1);
  const char* const end = digits.data() + digits.size();
  std::uint16_t port = 0;
  const auto [stop, error] = std::from_chars(digits.data(), end, port);
  if (error != std::errc() || stop != end) return false;
  options.address = address;
  options.port = port;
  return true;
}

// A whole decimal number of at least `least`; false when the text is not one.
bool number(std::string_view text, std::size_t least, std::size_t& out) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && stop == end && !text.empty() && out >= least;
}

// The options that take a number, each with its smallest sensible value.
bool numberOption(std::string_view arg, std::size_t n, RelayServerOptions& options) {
  using std::chrono::seconds;
  if (arg == "--max-connections")
    options.maxConnections = n;
  else if (arg == "--max-connections-per-client")
    options.maxConnectionsPerClient = n;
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
  else if (arg == "--auth-timeout")
    options.authTimeout = seconds(n);
  else if (arg == "--unpaired-timeout")
    options.unpairedTimeout = seconds(n);
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  memory::keepLargeBuffersInHeap();
  RelayServerOptions options;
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
    if (i + 1 >= argc) {
      std::fprintf(stderr, "quillmarch-relay: %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    try {
      if (arg == "--listen") {
        if (!splitListen(value, options)) {
          std::fprintf(stderr, "quillmarch-relay: bad --listen %s\n", value.c_str());
          return 2;
        }
      } else if (arg == "--accounts") {
        options.accounts = RelayServer::readAccounts(value);
      } else if (arg == "--public-site") {
        options.publicSite = value;
      } else if (arg == "--tls-cert") {
        options.tlsCertificate = value;
      } else if (arg == "--tls-key") {
        options.tlsKey = value;
      } else if (arg == "--trusted-proxy") {
        options.trustedProxies.push_back(value);
      } else if (std::size_t n = 0; number(value, 1, n) && numberOption(arg, n, options)) {
        // taken
      } else if (numberOption(arg, 1, options)) {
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
  if (options.tlsCertificate.has_value() != options.tlsKey.has_value()) {
    std::fprintf(stderr, "quillmarch-relay: --tls-cert and --tls-key go together\n");
    return 2;
  }
  options.log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  try {
    boost::asio::io_context io;
    RelayServer server(io, options);
    server.start();
    std::printf("listening on %s\n", server.listening().c_str());
    std::fflush(stdout);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmarch-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
