// wss: the client checks the relay's certificate against the trusted certificates and the
// host name. The test trusts one self-signed certificate of its own (through SSL_CERT_FILE,
// which OpenSSL reads for its default trust store) and makes another that is trusted by no one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Process.hpp"
#include "RelayFixture.hpp"

namespace asio = boost::asio;

namespace {

bool makeCertificate(const std::string& stem, const std::string& name) {
  return runToEnd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                   "-addext", "subjectAltName=DNS:" + name, "-keyout", stem + ".key", "-out",
                   stem + ".pem"})
             .second == 0;
}

class RelayTls : public RelayFixture {};

TEST_F(RelayTls, TrustedCertificateConnectsAndAnyOtherIsRefused) {
  const std::string dir = ::testing::TempDir();
  ASSERT_TRUE(makeCertificate(dir + "trusted", "localhost"));
  ASSERT_TRUE(makeCertificate(dir + "stranger", "localhost"));
  // Must be set before the first TLS connection of this process builds its trust store.
  ::setenv("SSL_CERT_FILE", (dir + "trusted.pem").c_str(), 1);

  RelayServerOptions options;
  options.tlsCertificate = dir + "trusted.pem";
  options.tlsKey = dir + "trusted.key";
  startRelay(options);
  const std::string port = site.substr(site.rfind(':') + 1);
  const std::string byName = "https://localhost:" + port;
  ShareInvite invite;
  runTask(io, [&]() -> asio::awaitable<void> {
    invite = co_await ShareRelay::createInvite(byName, kToken, "Helper", std::nullopt);
    auto agent = co_await ShareRelay::connectAgent(byName, "code=" + invite.code, "PC", "1");
    const auto first = co_await agent->readMessage();
    EXPECT_EQ(first["type"], "waiting");
    agent->close();
  }());

  // The same relay by an address its certificate does not name: refused.
  const std::string byAddress = "https://127.0.0.1:" + port;
  try {
    runTask(io, [&]() -> asio::awaitable<void> {
      co_await ShareRelay::connectAgent(byAddress, "code=" + invite.code, "PC", "1");
    }());
    ADD_FAILURE() << "a certificate for another name was accepted";
  } catch (const ShareError& e) {
    EXPECT_EQ(
        e.description(),
        "127.0.0.1:" + port + " couldn't be reached. Check the internet connection and try again.");
  }

  // A relay whose certificate names the right host but is trusted by no one: refused.
  asio::io_context strangerIo;
  RelayServerOptions strangerOptions;
  strangerOptions.tlsCertificate = dir + "stranger.pem";
  strangerOptions.tlsKey = dir + "stranger.key";
  RelayServer stranger(strangerIo, strangerOptions);
  stranger.start();
  std::thread thread([&] { strangerIo.run(); });
  try {
    runTask(io, [&]() -> asio::awaitable<void> {
      co_await ShareRelay::connectAgent("https://localhost:" + std::to_string(stranger.port()),
                                        "code=123456789", "PC", "1");
    }());
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const ShareError& e) {
    EXPECT_EQ(e.description(),
              "localhost:" + std::to_string(stranger.port()) +
                  " couldn't be reached. Check the internet connection and try again.");
  }
  strangerIo.stop();
  thread.join();
}

}  // namespace
