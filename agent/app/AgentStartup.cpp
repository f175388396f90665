#include "app/AgentStartup.hpp"

#include <sys/xattr.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/url/parse.hpp>

#include "installer/MacInstaller.hpp"
#include "relay/ShareRelay.hpp"

namespace AgentStartup {
namespace {

namespace fs = std::filesystem;

// An Info.plist is a few kilobytes; anything far larger is not one we wrote.
constexpr std::streamsize kPlistLimit = 1 << 20;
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

void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// XML character data with its five predefined entities and character references resolved;
// none for anything else (an entity a plist cannot hold, a stray '<').
std::optional<std::string> xmlText(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '<') return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t end = raw.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view entity = raw.substr(i + 1, end - i - 1);
    if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() >= 2 && entity.size() <= 8 && entity[0] == '#') {
      const bool hex = entity[1] == 'x';
      const std::string digits(entity.substr(hex ? 2 : 1));
      if (digits.empty()) return std::nullopt;
      char* stop = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (*stop != '\0' || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
        return std::nullopt;
      }
      appendUtf8(out, code);
    } else {
      return std::nullopt;
    }
    i = end + 1;
  }
  return out;
}

std::size_t skipSpaceAndComments(std::string_view xml, std::size_t at) {
  for (;;) {
    at = xml.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) return xml.size();
    if (xml.substr(at, 4) != "<!--") return at;
    const std::size_t end = xml.find("-->", at + 4);
    if (end == std::string_view::npos) return xml.size();
    at = end + 3;
  }
}

// The string value following `<key>name</key>` in an XML property list. A plain scan rather
// than a full XML parser: the Info.plist is ours, and anything unexpected (another value
// type, markup inside the string) simply yields none.
std::optional<std::string> plistString(std::string_view xml, std::string_view name) {
  constexpr std::string_view open = "<key>", close = "</key>";
  for (std::size_t at = xml.find(open); at != std::string_view::npos;
       at = xml.find(open, at + open.size())) {
    const std::size_t keyStart = at + open.size();
    const std::size_t keyEnd = xml.find(close, keyStart);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    if (xmlText(xml.substr(keyStart, keyEnd - keyStart)) != name) continue;
    const std::size_t value = skipSpaceAndComments(xml, keyEnd + close.size());
    const std::string_view rest = xml.substr(value);
    if (rest.starts_with("<string/>")) return std::string();
    if (!rest.starts_with("<string>")) return std::nullopt;
    const std::size_t end = rest.find("</string>");
    if (end == std::string_view::npos) return std::nullopt;
    return xmlText(rest.substr(8, end - 8));
  }
  return std::nullopt;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kPlistLimit) + 1, '\0');
  in.read(text.data(), kPlistLimit + 1);
  if (in.bad() || in.gcount() > kPlistLimit) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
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
  if (auto plist = readSmallFile(bundle / "Contents" / "Info.plist")) {
    if (auto value = plistString(*plist, "CFBundleShortVersionString")) return *value;
  }
  return "dev";
}

}  // namespace AgentStartup
