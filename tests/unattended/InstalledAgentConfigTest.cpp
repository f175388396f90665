/*
 * Checks the agent's stored configuration and the files that tell whether an agent is installed.
 * The first tests take a freshly made configuration through encoding and decoding, then change its
 * JSON or its fields one at a time. Decoding refuses missing or mistyped members, while isComplete
 * judges whether the values are usable and fit together. The last tests write files under a
 * temporary root and read them back, where the service definition decides whether an owner or a
 * computer id is reported at all.
 */
#include "unattended/InstalledAgentConfig.hpp"

#include <filesystem>
#include <fstream>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Base64.hpp"
#include "e2e/E2E.hpp"
#include "unattended/InstalledAgentFiles.hpp"
#include "unattended/Unattended.hpp"

namespace {

using namespace std::chrono;

// The starting point for the tests below: a configuration that passes isComplete, made from a
// 16-byte salt, a 32-byte key and 210000 iterations.
InstalledAgentConfig complete() {
  const Unattended::Verifier offer{base64::encode(std::vector<std::uint8_t>(16, 1)), 210000,
                                   base64::encode(std::vector<std::uint8_t>(32, 2))};
  return Unattended::newConfig(offer, "owner@example.com", "Owner Name");
}

TEST(InstalledAgentConfig, NewConfigIsCompleteAndRoundTripsThroughItsFile) {
  InstalledAgentConfig config = complete();
  EXPECT_TRUE(config.isComplete());
  EXPECT_EQ(config.owner, "owner@example.com");
  EXPECT_FALSE(config.setSoftwareSas);
  EXPECT_EQ(config.site, "");

  const std::string text = config.encoded();
  // Members sorted by name, one per line.
  std::vector<std::string> order;
  const auto parsed = nlohmann::json::parse(text);
  for (auto& [name, value] : parsed.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"hostId", "installed", "iterations", "key", "owner",
                                             "ownerName", "salt", "secret", "setSoftwareSas",
                                             "site", "staticKey", "staticPub"}));
  EXPECT_NE(text.find("\n  \"hostId\": "), std::string::npos);
  EXPECT_NE(text.find("\"iterations\": 210000"), std::string::npos);

  InstalledAgentConfig back = InstalledAgentConfig::decode(text);
  // The file keeps whole seconds only, so the decoded time equals the original rounded down. The
  // full time is then put back so that the comparison covers every other member.
  EXPECT_EQ(back.installed, floor<seconds>(config.installed));
  back.installed = config.installed;
  EXPECT_EQ(back, config);

  // The stored static key is the key of the stored public key.
  EXPECT_EQ(base64::encode(E2E::publicBytes(config.openStaticKey())), config.staticPub);
}

TEST(InstalledAgentConfig, DatesWithAndWithoutFractionsAndNonDates) {
  // Replaces only the date in an otherwise valid file, so the result depends on how that one
  // string is read.
  auto withInstalled = [](const std::string& value) {
    auto object = nlohmann::json::parse(complete().encoded());
    object["installed"] = value;
    return InstalledAgentConfig::decode(object.dump());
  };
  const auto expected = sys_days(2024y / 3 / 9) + 14h + 5min + 7s;
  EXPECT_EQ(withInstalled("2024-03-09T14:05:07Z").installed, expected);
  EXPECT_EQ(withInstalled("2024-03-09T14:05:07.250Z").installed, expected + 250ms);
  // 16:05:07 at two hours ahead of UTC is the same moment as 14:05:07Z.
  EXPECT_EQ(withInstalled("2024-03-09T16:05:07+02:00").installed, expected);
  // A string that isn't a date, or has a month 13, doesn't make decoding fail; the time of reading
  // is used instead. The clock is therefore read before either decode.
  const auto before = system_clock::now();
  EXPECT_GE(withInstalled("yesterday").installed, before);
  EXPECT_GE(withInstalled("2024-13-09T14:05:07Z").installed, before);
  // Formatting drops the fraction and doesn't round, so 07.999 stays 07.
  EXPECT_EQ(internetDate::format(expected + 999ms), "2024-03-09T14:05:07Z");
}

TEST(InstalledAgentConfig, EveryMemberIsRequiredWithItsType) {
  const auto good = nlohmann::json::parse(complete().encoded());
  for (auto& [name, value] : good.items()) {
    auto missing = good;
    missing.erase(name);
    EXPECT_ANY_THROW(InstalledAgentConfig::decode(missing.dump())) << name;
    auto mistyped = good;
    // Strings become a number, and numbers and booleans become a string, so each member gets a
    // type it can't have.
    mistyped[name] = value.is_string() ? nlohmann::json(1) : nlohmann::json("x");
    EXPECT_ANY_THROW(InstalledAgentConfig::decode(mistyped.dump())) << name;
  }
  auto fractional = good;
  // A fraction must be refused, not cut down to 210000.
  fractional["iterations"] = 210000.5;
  EXPECT_ANY_THROW(InstalledAgentConfig::decode(fractional.dump()));
  EXPECT_ANY_THROW(InstalledAgentConfig::decode(std::string("not json")));
  EXPECT_ANY_THROW(InstalledAgentConfig::decode(std::string("[]")));
  // A member nested far too deep is refused while it is read, not after.
  EXPECT_THROW(InstalledAgentConfig::decode(R"({"hostId":)" + std::string(100000, '[') +
                                            std::string(100000, ']') + "}"),
               std::invalid_argument);
  // Escaped slashes, as other writers produce them, read the same.
  auto escaped = good.dump();
  // JSON allows a slash to be written with a backslash before it, and base64 values may contain
  // slashes.
  std::string withSlashes;
  for (char c : escaped) {
    if (c == '/')
      withSlashes += "\\/";
    else
      withSlashes += c;
  }
  EXPECT_EQ(InstalledAgentConfig::decode(withSlashes).staticPub, good["staticPub"]);
}

// Each case spoils one thing in a fresh, complete configuration, so a refusal can only come from
// that change. Some values are well formed but don't belong together: the id has to match the
// secret, and the public key has to match the static key. The cases also show limits that don't
// exist, since 1'000'000'000'000 iterations and a 65-byte salt both pass. The 22-character salt
// has the length of 16 bytes in base64 but lacks its padding.
TEST(InstalledAgentConfig, IsCompleteChecksEachInvariant) {
  const auto b64 = [](std::size_t n) { return base64::encode(std::vector<std::uint8_t>(n, 9)); };
  struct Case {
    const char* name;
    std::function<void(InstalledAgentConfig&)> change;
    bool complete;
  };
  for (const Case& c : std::vector<Case>{
           {"unchanged", [](auto&) {}, true},
           {"uppercase id",
            [](auto& x) {
              for (auto& ch : x.hostId) ch = static_cast<char>(std::toupper(ch));
            },
            false},
           {"short id", [](auto& x) { x.hostId.pop_back(); }, false},
           {"id of another secret", [](auto& x) { x.hostId = Unattended::hostId("other"); }, false},
           {"no owner", [](auto& x) { x.owner.clear(); }, false},
           {"zero iterations", [](auto& x) { x.iterations = 0; }, false},
           {"negative iterations", [](auto& x) { x.iterations = -5; }, false},
           {"huge iterations", [](auto& x) { x.iterations = 1'000'000'000'000; }, true},
           {"salt of 15", [&](auto& x) { x.salt = b64(15); }, false},
           {"salt of 16", [&](auto& x) { x.salt = b64(16); }, true},
           {"salt of 65", [&](auto& x) { x.salt = b64(65); }, true},
           {"salt not base64", [](auto& x) { x.salt = "AAAAAAAAAAAAAAAAAAAAAA"; }, false},
           {"key of 31", [&](auto& x) { x.key = b64(31); }, false},
           {"static key of 33", [&](auto& x) { x.staticKey = b64(33); }, false},
           {"static pub of 64", [&](auto& x) { x.staticPub = b64(64); }, false},
           {"static pub of another computer",
            [](auto& x) { x.staticPub = base64::encode(E2E::publicBytes(E2E::newKey())); }, false},
       }) {
    InstalledAgentConfig config = complete();
    c.change(config);
    EXPECT_EQ(config.isComplete(), c.complete) << c.name;
  }
}

// Gives each test a directory of its own, named after the process and the test, so that parallel
// runs don't touch each other's files. The member files is built from root, so root has to be
// declared first.
class InstalledFiles : public ::testing::Test {
 protected:
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("qm-files-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  InstalledAgentFiles files{root};
  // Removing the directory beforehand clears what an aborted run with the same process id may have
  // left.
  void SetUp() override { std::filesystem::remove_all(root); }
  void TearDown() override { std::filesystem::remove_all(root); }
  // Creates the parent directories as needed and replaces earlier content, so a test can write the
  // same file several times.
  void write(std::string_view fixed, const std::string& content) {
    const auto path = files.resolve(fixed);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

TEST_F(InstalledFiles, PathsLieUnderTheRoot) {
  EXPECT_EQ(files.resolve(InstalledAgentFiles::configPath),
            root / "var/lib/quillmarch-agent/agent.json");
}

TEST_F(InstalledFiles, InstalledForNeedsTheServiceDefinition) {
  write(InstalledAgentFiles::ownerPath, "owner@example.com");
  // The owner file alone doesn't count as an installation.
  EXPECT_EQ(files.installedFor(), std::nullopt);
  write(InstalledAgentFiles::daemonPlist, "[Unit]\n");
  EXPECT_EQ(files.installedFor(), "owner@example.com");
  write(InstalledAgentFiles::ownerPath, "  owner@example.com\r\n");
  EXPECT_EQ(files.installedFor(), "owner@example.com");
  std::filesystem::remove(files.resolve(InstalledAgentFiles::ownerPath));
  // Empty means installed with an unknown owner, unlike nullopt, which means not installed.
  EXPECT_EQ(files.installedFor(), "");
  // These two bytes aren't valid UTF-8, and such content is treated like a missing owner.
  write(InstalledAgentFiles::ownerPath, "\xff\xfe");
  EXPECT_EQ(files.installedFor(), "");
}

TEST_F(InstalledFiles, InstalledComputerIdMustBeWellFormed) {
  const std::string id(32, 'a');
  write(InstalledAgentFiles::computerIdPath, id);
  // The id is valid already, so nullopt here is due to the missing service definition.
  EXPECT_EQ(files.installedComputerId(), std::nullopt);
  write(InstalledAgentFiles::daemonPlist, "[Unit]\n");
  struct Case {
    std::string content;
    std::optional<std::string> id;
  };
  // An id is exactly 32 lowercase hexadecimal digits, with whitespace around it dropped. Lengths
  // of 31 and 33, capitals and the letter g are refused, not repaired.
  for (const Case& c : {Case{id, id}, Case{" " + id + "\n", id}, Case{id.substr(1), std::nullopt},
                        Case{id + "a", std::nullopt}, Case{std::string(32, 'A'), std::nullopt},
                        Case{std::string(31, 'a') + "g", std::nullopt}}) {
    write(InstalledAgentFiles::computerIdPath, c.content);
    EXPECT_EQ(files.installedComputerId(), c.id) << c.content;
  }
  std::filesystem::remove(files.resolve(InstalledAgentFiles::computerIdPath));
  EXPECT_EQ(files.installedComputerId(), std::nullopt);
}

}  // namespace
