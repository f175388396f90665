/*
 * These tests pin down where the agent finds the invite it was started for. The first group saves,
 * loads and clears a join through a PendingInvite over an in-memory store, with a lambda as its
 * clock so that age can be set exactly. The later ones build real folders, extended attributes,
 * version files and environment variables, then check what AgentStartup reads from them.
 * TemporaryFolder and ScopedVariable undo those changes when a test leaves its scope, a skip
 * included. Tests that need user attributes probe the folder first and skip where the file system
 * refuses them.
 */
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "MemorySettingsStore.hpp"
#include "app/AgentStartup.hpp"
#include "app/PendingInvite.hpp"
#include "relay/ShareRelay.hpp"

namespace {

namespace fs = std::filesystem;

// At this size a double still resolves steps well under a microsecond, so adding 599.999 stays
// below the 600 second limit and adding 600 lands exactly on it.
constexpr double kSavedAt = 1769850902.25;  // any fixed moment; only differences matter

TEST(PendingInvite, SavesTheJoinAndTheTimeAsTheirTypes) {
  MemorySettingsStore store;
  // The PendingInvite is a temporary that is gone after this statement; what it saved is checked
  // in the store, which outlives it.
  PendingInvite(store, [] { return kSavedAt; }).save("code=482913507");
  ASSERT_EQ(store.values.size(), 2u);
  EXPECT_EQ(store.values.at("pendingInvite"), MemorySettingsStore::Value("code=482913507"));
  EXPECT_EQ(store.values.at("pendingInviteTime"), MemorySettingsStore::Value(kSavedAt));
}

// The limit is exclusive: an age of 599.999 still returns the join, while exactly 600 returns
// nothing.
TEST(PendingInvite, ValidForLessThan600Seconds) {
  struct Case {
    double age;
    std::optional<std::string> join;
  };
  for (const Case& c :
       {Case{0, "code=482913507"}, Case{599, "code=482913507"}, Case{599.999, "code=482913507"},
        Case{600, std::nullopt}, Case{86400, std::nullopt}}) {
    MemorySettingsStore store;
    double now = kSavedAt;
    // The clock captures now by reference, so moving now after the save ages the join without
    // building a second PendingInvite.
    PendingInvite pending(store, [&] { return now; });
    pending.save("code=482913507");
    now = kSavedAt + c.age;
    EXPECT_EQ(pending.load(), c.join) << "age " << c.age;
    EXPECT_EQ(store.values.size(), 2u) << "loading removes nothing";
  }
}

TEST(PendingInvite, AMissingTimeReadsAsZero) {
  MemorySettingsStore store;
  // Only the join is stored, without its time, which is the state the test is about.
  store.set("pendingInvite", std::string("link=Kx7pQ2mN9a"));
  // Measured from 1970: 599 seconds after it the join is still young, at 600 it is not.
  EXPECT_EQ(PendingInvite(store, [] { return 599.0; }).load(), "link=Kx7pQ2mN9a");
  EXPECT_EQ(PendingInvite(store, [] { return 600.0; }).load(), std::nullopt);
  // At clock 0 the age is 0, so a time of zero is a usable value and not a sign that nothing was
  // saved.
  EXPECT_EQ(PendingInvite(store, [] { return 0.0; }).load(), "link=Kx7pQ2mN9a");
}

TEST(PendingInvite, ClearRemovesBothKeysOnly) {
  MemorySettingsStore store;
  store.set("otherSetting", std::string("kept"));
  PendingInvite pending(store, [] { return kSavedAt; });
  pending.save("code=482913507");
  pending.clear();
  // These two checks prove the removal. The load below would return nothing even if only the time
  // had gone, because a missing time reads as zero and the age would then be huge.
  EXPECT_EQ(store.values.size(), 1u);
  EXPECT_EQ(store.values.count("otherSetting"), 1u);
  EXPECT_EQ(pending.load(), std::nullopt);
}

// A folder of the test's own, removed afterwards.
class TemporaryFolder {
 public:
  // The process id keeps test programs running side by side apart, and the name does so for tests
  // within one program. Removing the folder first clears what an earlier run with the same id may
  // have left.
  explicit TemporaryFolder(const std::string& name)
      : path_(fs::path(::testing::TempDir()) / ("qm-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets a user.* attribute as a browser does on a download; false when the file system
// refuses user attributes altogether.
bool setAttribute(const fs::path& path, const char* name, const std::string& value) {
  // Flags of 0 create the attribute or replace an existing one. The value is stored by length,
  // without a terminating zero.
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
  // Only this error is quiet, so that a caller can skip; any other one also marks the test as
  // failed.
  if (errno == ENOTSUP) return false;
  ADD_FAILURE() << "setxattr " << name << ": " << std::strerror(errno);
  return false;
}

// Records a download's addresses as a browser does; an empty text leaves that one out.
void recordDownload(const fs::path& path, const std::string& origin, const std::string& referrer) {
  if (!origin.empty()) {
    // Callers have already probed the file system, so a refusal here is a failure and not a reason
    // to skip.
    EXPECT_TRUE(setAttribute(path, "user.xdg.origin.url", origin));
  }
  if (!referrer.empty()) {
    EXPECT_TRUE(setAttribute(path, "user.xdg.referrer.url", referrer));
  }
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define SKIP_WITHOUT_USER_ATTRIBUTES(path)                                                  \
  if (!setAttribute(path, "user.quillmarch.probe", "1")) {                                  \
    GTEST_SKIP() << "the file system of " << (path) << " refuses user extended attributes"; \
  }

TEST(DownloadedFrom, OriginThenReferrerEachWhenPresent) {
  TemporaryFolder folder("origin");
  SKIP_WITHOUT_USER_ATTRIBUTES(folder.path());
  struct Case {
    std::optional<std::string> origin, referrer;
    std::vector<std::string> addresses;
  };
  const std::string origin = "https://share.quillmarch.example/s/Tr4vW8yZ3b";
  const std::string referrer = "https://share.quillmarch.example/?join=Hp5sD7fG2k";
  int n = 0;
  for (const Case& c :
       {Case{std::nullopt, std::nullopt, {}}, Case{origin, std::nullopt, {origin}},
        Case{std::nullopt, referrer, {referrer}}, Case{origin, referrer, {origin, referrer}}}) {
    // Each case gets a new folder, so no attribute from an earlier case can show up in a later
    // one.
    const fs::path bundle = folder.path() / ("quillmarch-agent-" + std::to_string(++n));
    fs::create_directories(bundle);
    recordDownload(bundle, c.origin.value_or(""), c.referrer.value_or(""));
    EXPECT_EQ(AgentStartup::downloadedFrom(bundle), c.addresses) << "case " << n;
  }
  // A path that does not exist gives an empty list, not an exception.
  EXPECT_EQ(AgentStartup::downloadedFrom(folder.path() / "missing"), std::vector<std::string>{});
}

TEST(FindInvite, CommandLineBeatsBundleNameBeatsDownloadBeatsPending) {
  TemporaryFolder folder("find");
  SKIP_WITHOUT_USER_ATTRIBUTES(folder.path());
  struct Case {
    std::vector<std::string> arguments;
    std::string bundleName;
    std::string origin, referrer;
    bool pending;
    std::optional<std::string> join;
  };
  const std::string withJoin = "Quillmarch-Agent-Kx7pQ2mN9a";
  const std::string plain = "quillmarch-agent";
  const std::string origin = "https://share.quillmarch.example/s/Tr4vW8yZ3b";
  const std::string referrer = "https://share.quillmarch.example/?join=Hp5sD7fG2k";
  // An address that holds no join, used to show that the search then moves on to the next source.
  const std::string noJoin = "https://share.quillmarch.example/download";
  // The code on the command line is split over arguments: they are joined with single
  // spaces, which the code pattern accepts between its groups.
  const std::vector<std::string> codeArguments = {"/opt/quillmarch-agent/quillmarch-agent", "482",
                                                  "913", "507"};
  const std::vector<std::string> programOnly = {"/opt/quillmarch-agent/quillmarch-agent"};
  int n = 0;
  for (const Case& c : {
           // The first rows drop one winning source at a time, and each source holds a different
           // join, so the result tells which one was used. Here "482 913 507" wins over the name,
           // both addresses and the saved code; in the next row, without it, the name's Kx7pQ2mN9a
           // wins.
           Case{codeArguments, withJoin, origin, referrer, true, "code=482913507"},
           Case{programOnly, withJoin, origin, referrer, true, "link=Kx7pQ2mN9a"},
           Case{programOnly, plain, origin, referrer, true, "link=Tr4vW8yZ3b"},
           Case{programOnly, plain, noJoin, referrer, true, "link=Hp5sD7fG2k"},
           Case{programOnly, plain, noJoin, noJoin, true, "code=111222333"},
           Case{programOnly, plain, "", "", true, "code=111222333"},
           Case{programOnly, plain, "", "", false, std::nullopt},
           // The menu entry's handler of quillmarch: links hands the program the link as is.
           Case{{"/usr/lib/quillmarch-agent/quillmarch-agent", "quillmarch:?join=Mn3bV5cX7z"},
                plain,
                "",
                "",
                true,
                "link=Mn3bV5cX7z"},
           // The program path itself is not searched, even when it holds a code.
           Case{{"/tmp/123456789/quillmarch-agent"}, plain, "", "", false, std::nullopt},
       }) {
    // The case number goes in a parent folder so that the bundle's own name stays exactly as
    // listed, as in 1/Quillmarch-Agent-Kx7pQ2mN9a.
    const fs::path bundle = folder.path() / std::to_string(++n) / c.bundleName;
    fs::create_directories(bundle);
    recordDownload(bundle, c.origin, c.referrer);
    MemorySettingsStore store;
    PendingInvite pending(store, [] { return kSavedAt; });
    // Saved and loaded at the same clock value, so its age is 0 and it cannot have expired.
    if (c.pending) pending.save("code=111222333");
    EXPECT_EQ(AgentStartup::findInvite(c.arguments, bundle, pending), c.join) << "case " << n;
  }
}

TEST(AgentStartup, ProgramFolderIsTheExecutablesFolder) {
  EXPECT_EQ(AgentStartup::bundlePath("/opt/quillmarch-agent/quillmarch-agent"),
            fs::path("/opt/quillmarch-agent"));
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means the variable was not set at all, so it is unset again; one that was set to
  // empty text gets that text back.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AgentStartup, SiteFromTheEnvironmentWhenItParses) {
  const std::string fallback = ShareRelay::defaultSite();
  struct Case {
    std::optional<std::string> value;
    std::string site;
  };
  // Unset, empty and unparsable values, such as the unclosed bracket, give the default site.
  // Relative references like relay/local do parse and come back unchanged.
  for (const Case& c :
       {Case{std::nullopt, fallback}, Case{"", fallback}, Case{"not a site", fallback},
        Case{"http://[::1", fallback}, Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        Case{"relay/local", "relay/local"}, Case{"/relay", "/relay"}}) {
    // Destroyed at the end of each round, so every case starts from the original environment.
    ScopedVariable variable("QUILLMARCH_SITE", c.value);
    EXPECT_EQ(AgentStartup::site(), c.site) << c.value.value_or("(unset)");
  }
}

TEST(AgentStartup, VersionFromTheVersionFileElseDev) {
  TemporaryFolder folder("version");
  const fs::path program = folder.path() / "quillmarch-agent";
  fs::create_directories(program);
  EXPECT_EQ(AgentStartup::version(program), "dev");  // no version file at all
  struct Case {
    std::string text;
    std::string version;
  };
  for (const Case& c : {
           // One to four numbers joined by dots are accepted, with at most one newline after them.
           // A fifth number, an empty part, a suffix, a second newline or a run of 100 digits
           // gives "dev".
           Case{"2.4.1\n", "2.4.1"},
           Case{"3", "3"},
           Case{"1.2.3.4\n", "1.2.3.4"},
           Case{"", "dev"},
           Case{"1.2.3.4.5\n", "dev"},
           Case{"1..2\n", "dev"},
           Case{"1.2-beta\n", "dev"},
           Case{"1.2\n\n", "dev"},
           Case{std::string(100, '1'), "dev"},
       }) {
    // The temporary stream closes at the end of this statement, so the text is on file before
    // version reads it.
    std::ofstream(program / "version", std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(AgentStartup::version(program), c.version) << c.text;
  }
  // The regular file has to go first, because create_symlink fails when the name is taken.
  fs::remove(program / "version");
  fs::create_symlink(folder.path() / "elsewhere", program / "version");
  // The link's target holds a valid version, so "dev" can only come from refusing the link itself.
  std::ofstream(folder.path() / "elsewhere") << "9.9.9\n";
  EXPECT_EQ(AgentStartup::version(program), "dev") << "a link is not followed";
}

TEST(AgentStartup, VersionOfTheBuiltBundle) {
  // The build must supply both macros; the test fails when the bundle's version file and the
  // compiled-in version differ.
  EXPECT_EQ(AgentStartup::version(QUILLMARCH_BUNDLE_DIR), QUILLMARCH_VERSION);
}

}  // namespace
