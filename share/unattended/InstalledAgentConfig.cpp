/*
 * Turns an installed agent's identity record into JSON text and back, and checks that its parts
 * belong together. decode tests only that members are present and of the right JSON type;
 * isComplete tests the values, so a decoded config can still be unusable. The identity is a chain
 * in which the static public key gives the secret and the secret gives the computer ID. The
 * install date passes through the internetDate functions, which write UTC and accept other
 * offsets.
 */
#include "unattended/InstalledAgentConfig.hpp"

#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "e2e/Crypto.hpp"
#include "unattended/Unattended.hpp"

using json = nlohmann::json;

namespace internetDate {

// Rounds down to the whole second, also before 1970: half a second before the epoch gives
// 1969-12-31T23:59:59Z. gmtime_r fills a local struct, so concurrent calls share no buffer.
std::string format(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {

// Needs exactly `count` ASCII digits, with no sign or space. The bounds test comes first, so
// callers may pass a position past the end. On false, `value` may hold a partial number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The length test must stay ahead of text[4] and the later fixed positions: 19 is the length of
  // "2024-05-01T12:30:00", the shortest part that is always required.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    // Nanoseconds that the first fractional digit is worth. ".25" adds 200000000 and then
    // 50000000. After nine digits the scale reaches 0, so further digits are accepted but add
    // nothing.
    std::int64_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time minus offset is UTC: "+02:30" gives 150 minutes, so 12:00 becomes 09:30 in the
    // return below.
    offset = minutes((text[at] == '-' ? -1 : 1) * (oh * 60 + om));
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects days such as 30 February. Second 60 is let through for leap seconds and rolls
  // over into the next minute in the sum below.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset +
         duration_cast<system_clock::duration>(fraction);
}

}  // namespace internetDate

namespace {

// agent.json is well under a kilobyte; anything near this is not ours.
constexpr std::size_t kMaxFile = 1048576;

// The reference points into `object`, which must outlive it.
const json& member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end())
    throw std::invalid_argument(std::string("agent.json lacks \"") + name + "\"");
  return *it;
}

std::string text(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_string())
    throw std::invalid_argument(std::string("\"") + name + "\" is not a string");
  return value.get<std::string>();
}

// An empty string passes too, so isComplete tests the length as well.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

InstalledAgentConfig InstalledAgentConfig::decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string(bytes.begin(), bytes.end()));
}

InstalledAgentConfig InstalledAgentConfig::decode(const std::string& textOfFile) {
  const auto parsed = jsonInput::object(textOfFile, kMaxFile);
  if (!parsed) throw std::invalid_argument("agent.json is not a JSON object");
  const json& object = *parsed;
  InstalledAgentConfig config;
  config.hostId = text(object, "hostId");
  config.secret = text(object, "secret");
  config.staticKey = text(object, "staticKey");
  config.staticPub = text(object, "staticPub");
  config.owner = text(object, "owner");
  config.ownerName = text(object, "ownerName");
  config.salt = text(object, "salt");
  const json& iterations = member(object, "iterations");
  // The parser keeps non-negative integers as unsigned. One above INT64_MAX would turn negative in
  // the conversion below, so it is refused here. Zero and negative counts get through and are left
  // to isComplete.
  if (!iterations.is_number_integer() ||
      (iterations.is_number_unsigned() && iterations.get<std::uint64_t>() > INT64_MAX)) {
    throw std::invalid_argument("\"iterations\" is not an integer");
  }
  config.iterations = iterations.get<std::int64_t>();
  config.key = text(object, "key");
  // Only the date's content is forgiven: a missing or non-string "installed" still throws.
  const std::string installed = text(object, "installed");
  // A date that does not parse is not an error: the file is still the computer's identity.
  config.installed = internetDate::parse(installed).value_or(Clock::now());
  const json& sas = member(object, "setSoftwareSas");
  if (!sas.is_boolean()) throw std::invalid_argument("\"setSoftwareSas\" is not a boolean");
  config.setSoftwareSas = sas.get<bool>();
  config.site = text(object, "site");
  return config;
}

// Fractions of a second in `installed` are dropped, so a config that is encoded and decoded again
// can compare unequal to the original. dump throws if a string is not valid UTF-8.
std::string InstalledAgentConfig::encoded() const {
  // nlohmann's object keeps its members sorted by name.
  const json object = {{"hostId", hostId},
                       {"secret", secret},
                       {"staticKey", staticKey},
                       {"staticPub", staticPub},
                       {"owner", owner},
                       {"ownerName", ownerName},
                       {"salt", salt},
                       {"iterations", iterations},
                       {"key", key},
                       {"installed", internetDate::format(installed)},
                       {"setSoftwareSas", setSoftwareSas},
                       {"site", site}};
  return object.dump(2);
}

bool InstalledAgentConfig::isComplete() const {
  if (hostId.size() != 32 || !isLowerHex(hostId)) return false;
  // Together with the last line this checks both links of the chain: the ID against the secret
  // here, the secret against the public key there.
  if (Unattended::hostId(secret) != hostId) return false;
  if (owner.empty() || iterations <= 0) return false;
  const auto saltBytes = base64::decode(salt);
  if (!saltBytes || saltBytes->size() < 16) return false;
  const auto keyBytes = base64::decode(key);
  if (!keyBytes || keyBytes->size() != 32) return false;
  auto staticKeyBytes = base64::decode(staticKey);
  const bool staticKeyOk = staticKeyBytes && staticKeyBytes->size() == 32;
  // The decoded private key is wiped before any return that follows, whether or not its length was
  // right, so only the result of the test is kept.
  if (staticKeyBytes) crypto::wipe(staticKeyBytes->data(), staticKeyBytes->size());
  if (!staticKeyOk) return false;
  const auto pub = base64::decode(staticPub);
  if (!pub || pub->size() != 65) return false;
  return E2E::hostSecret(*pub) == secret;
}

// The decoded bytes are wiped on both ways out, and a failure from fromRawPrivate is passed on
// unchanged after the wipe.
E2E::PrivateKey InstalledAgentConfig::openStaticKey() const {
  // Text that is not Base64 counts as no bytes at all, which is no valid key either.
  auto bytes = base64::decode(staticKey).value_or(std::vector<std::uint8_t>{});
  try {
    E2E::PrivateKey privateKey = E2E::fromRawPrivate(bytes);
    crypto::wipe(bytes.data(), bytes.size());
    return privateKey;
  } catch (...) {
    crypto::wipe(bytes.data(), bytes.size());
    throw;
  }
}
