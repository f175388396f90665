// quillmarch-relay: the development relay service.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "RelayServer.hpp"
#include "base/Memory.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quillmarch-relay [--listen ADDR:PORT] [--accounts FILE] [--public-site URL]\n"
    "                        [--tls-cert FILE --tls-key FILE]\n"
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
