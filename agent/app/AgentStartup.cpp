#include "app/AgentStartup.hpp"

#include <sys/xattr.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/url/parse.hpp>

#include "installer/BundleSignature.hpp"
#include "installer/MacInstaller.hpp"
#include "relay/ShareRelay.hpp"

namespace AgentStartup {
namespace {

namespace fs = std::filesystem;

// An address a browser records is short; a larger attribute is not read.
constexpr ssize_t kAttributeLimit = 64 * 1024;

std::optional<std::string> attribute(const fs::path& path, const char* name) {
  // Asking for the size first and then reading exactly that much: an attribute that changed
  // in between (a short or failed read) is treated as absent rather than half read.
  const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
  if (size <= 0 || size > kAttributeLimit) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t read = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (read != size) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

fs::path bundlePath(const fs::path& executable) { return MacInstaller::bundleOf(executable); }

fs::path bundlePath() { return bundlePath(MacInstaller::executablePath()); }

std::vector<std::string> downloadedFrom(const fs::path& path) {
  std::vector<std::string> addresses;
  for (const char* name : {kOriginAttribute, kReferrerAttribute}) {
    if (auto address = attribute(path, name)) addresses.push_back(std::move(*address));
  }
  return addresses;
}

std::optional<std::string> findInvite(const std::vector<std::string>& arguments,
                                      const fs::path& bundle, const PendingInvite& pending) {
  std::string commandLine;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += arguments[i];
  }
  if (auto join = ShareRelay::joinQuery(commandLine)) return join;
  // A download link can name the file after the invite, so the bundle's own name may hold it.
  const fs::path name = bundle.has_filename() ? bundle.filename() : bundle.parent_path().filename();
  if (auto join = ShareRelay::joinQuery(name.string())) return join;
  for (const std::string& address : downloadedFrom(bundle)) {
    if (auto join = ShareRelay::joinQuery(address)) return join;
  }
  return pending.load();
}

std::string site() {
  const char* value = std::getenv(kSiteVariable);
  // An empty variable counts as unset: the empty text would parse as a relative reference,
  // but it names no site at all.
  if (value != nullptr && *value != '\0' && boost::urls::parse_uri_reference(value)) return value;
  return ShareRelay::defaultSite();
}

std::string version(const fs::path& bundle) {
  return BundleSignature::readVersion(bundle).value_or("dev");
}

}  // namespace AgentStartup
