// The viewer's side of installing unattended access.
#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "base/Secret.hpp"
#include "base/Text.hpp"
#include "e2e/E2E.hpp"
#include "relay/RelayLink.hpp"
#include "unattended/Unattended.hpp"

namespace Unattended {

// The loop ends only with an "installed" reply that passes the checks, a refusal thrown below, or
// another exception; messages of other kinds are skipped. `link` is held by reference across the
// waits, so the caller must keep it alive until the coroutine finishes.
boost::asio::awaitable<InstalledComputer> install(RelayLink& link, std::string password) {
  const SecretString secretPassword(std::move(password));
  const Verifier verifier = makeVerifier(secretPassword.view());
  // The count sent here, 210000, lies within the 10000 to 10000000 that readInstallOffer accepts.
  const nlohmann::json offer = {{"type", "install"},
                                {"salt", verifier.salt},
                                {"iterations", verifier.iterations},
                                {"key", verifier.key}};
  co_await link.send(offer);
  for (;;) {
    const nlohmann::json message = co_await link.readMessage();
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    // The result points into `message`, so it is good only for this turn of the loop; null means
    // missing or not a string.
    auto text = [&](const char* key) -> const std::string* {
      auto it = message.find(key);
      return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    if (kind == "installed") {
      const std::string* id = text("id");
      if (!id || !isHostId(*id)) throw ShareError("The agent's answer couldn't be read.");
      const std::string* statik = text("static");
      const auto pub = statik ? base64::decode(*statik) : std::nullopt;
      // The ID must follow from the static key: key to host secret to ID. The size test stands
      // before the hashing, and a reply without "static" ends here too.
      if (!pub || pub->size() != 65 || hostId(E2E::hostSecret(*pub)) != *id) {
        throw ShareError(
            "Their Quillmarch Agent is out of date. Ask them to download it again from the link, then make a new invite.");
      }
      InstalledComputer computer{*id, {}, {}};
      if (const std::string* name = text("name")) computer.name = text::firstCharacters(*name, 64);
      if (computer.name.empty()) computer.name = "Computer";
      if (const std::string* os = text("os")) computer.os = *os;
      co_return computer;
    }
    if (kind == "decline") throw ShareError("They declined. Nothing was installed.");
    if (kind == "install-failed") {
      const std::string* reason = text("reason");
      throw ShareError("The agent couldn't install itself: " +
                       (reason && !reason->empty() ? *reason : std::string("no reason given.")));
    }
    // Without this branch the reply would be skipped and the viewer would go on waiting.
    if (kind == "allow") {
      throw ShareError(
          "Their Quillmarch Agent is too old to install. Ask them to download it again from the link, then make a new invite.");
    }
  }
}

}  // namespace Unattended
