// The signed-bundle check against bundles signed by the real scripts/sign-bundle, and the two
// primitives it stands on.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Hex.hpp"
#include "Process.hpp"
#include "e2e/Crypto.hpp"
#include "installer/BundleSignature.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// RFC 8032, section 7.1, tests 1 (the empty message) and 2, and each of their parts changed.
TEST(Ed25519, VerifiesRfc8032VectorsAndNothingElse) {
  const Bytes key1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes signature1 = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  const Bytes key2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes message2 = unhex("72");
  const Bytes signature2 = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
      "f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  // Works on a copy, so the valid vectors stay intact for the other rows. Flipping the lowest bit
  // guarantees a different byte.
  const auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 1;
    return b;
  };
  const auto shortened = [](Bytes b) {
    b.pop_back();
    return b;
  };
  struct Case {
    const char* name;
    Bytes key, message, signature;
    bool valid;
  };
  // The two valid rows show that the inputs are good. Each later row departs from test 2 in one
  // part only, so its refusal can be put down to that part. The 31-byte key and the 63-byte
  // signature must give false, not an exception.
  for (const Case& c : {
           Case{"test 1", key1, {}, signature1, true},
           Case{"test 2", key2, message2, signature2, true},
           Case{"another message", key2, flipped(message2, 0), signature2, false},
           Case{"a changed signature", key2, message2, flipped(signature2, 5), false},
           Case{"another key", key1, message2, signature2, false},
           Case{"a short key", shortened(key2), message2, signature2, false},
           Case{"a short signature", key2, message2, shortened(signature2), false},
       }) {
    EXPECT_EQ(crypto::verifyEd25519(c.key, c.message, c.signature), c.valid) << c.name;
  }
}

TEST(Sha256, InPiecesEqualsAllAtOnce) {
  Bytes data(200000);
  // Bytes 64 places apart differ by 64 * 131 / 8 = 1048, which is 24 modulo 256. Neighbouring
  // blocks therefore differ, and a block that is skipped or hashed twice can't go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 >> 3);
  crypto::Sha256 hash;
  std::size_t at = 0;
  // Pieces around the 64-byte block size, an empty one, and one larger than many blocks.
  for (std::size_t piece : {0, 1, 63, 64, 65, 4096, 100000}) {
    // After the pieces of 1 and 63 bytes exactly one block is full; the 65-byte piece then leaves
    // one byte over, so the larger pieces start in the middle of a block.
    hash.update(std::span(data).subspan(at, piece));
    at += piece;
  }
  // The pieces add up to 104289 bytes, so this passes the remaining 95711.
  hash.update(std::span(data).subspan(at));
  EXPECT_EQ(hash.finish(), crypto::sha256(data));
  // Finishing without any update must equal the hash of empty input.
  EXPECT_EQ(crypto::Sha256().finish(), crypto::sha256({}));
}

// A small bundle in a folder of the test's own, signed with keys the test makes, and the
// script run as a release would run it.
class SignedBundle : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's folders.
  // Members are initialized in the order they are declared, so dir must stay ahead of the paths
  // built from it.
  fs::path dir = fs::path(::testing::TempDir()) / ("qm-bundle-" + std::to_string(::getpid()));
  fs::path bundle = dir / "quillmarch-agent";
  fs::path contents = bundle;
  fs::path manifest = bundle / BundleSignature::kManifestPath;
  fs::path signature = bundle / BundleSignature::kSignaturePath;
  fs::path key = dir / "release.pem";
  fs::path otherKey = dir / "other.pem";

  void SetUp() override {
    // A process that died before TearDown may have left a folder under the same id.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Every test gets two fresh keys. A fatal failure here keeps the test body from running.
    for (const fs::path& k : {key, otherKey}) {
      ASSERT_EQ(runToEnd({"openssl", "genpkey", "-algorithm", "ed25519", "-out", k}).second, 0);
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode is set. Setting the mode explicitly makes it independent of the umask, which
    // matters because modes are part of what is signed.
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The program folder as the build lays it out, with a name with a space, one whose UTF-8 sorts
  // after every ASCII name (bytes compared unsigned), and a file of several read blocks.
  void makeBundle() {
    // Removes the manifest, the signature and whatever an earlier case changed, so cases can't
    // affect each other.
    fs::remove_all(bundle);
    write(contents / "version", "1.4.0\n", fs::perms(0644));
    write(contents / "quillmarch-agent", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    write(contents / "share/Read Me.txt", "Hello.\n", fs::perms(0644));
    write(contents / "share/Übersicht.txt", "Hallo.\n", fs::perms(0600));
    std::string large(300000, '\0');
    // i * 7 alone would repeat every 256 bytes; adding i / 997 shifts the pattern along the file,
    // so its read blocks are not all alike.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 997);
    write(contents / "share/large.bin", large, fs::perms(0644));
  }

  // Returns the script's exit status and leaves it to the caller to judge, since some tests expect
  // a refusal.
  int sign(const fs::path& with) {
    return runToEnd({QUILLMARCH_SCRIPTS_DIR "/sign-bundle", bundle, with}).second;
  }

  // Signs the manifest as it now is, as a signer holding `key` would.
  void signManifestAgain() {
    // -rawin makes openssl sign the manifest's own bytes instead of treating the input as a
    // finished digest. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(runToEnd({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", manifest,
                        "-out", signature})
                  .second,
              0);
  }

  static Bytes publicKeyOf(const fs::path& pem) {
    const auto [der, status] =
        runToEnd({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"});
    // EXPECT is used because ASSERT can't return from a function with a result. If openssl fails,
    // the length check below gives an empty key instead of reading before the start of the output.
    EXPECT_EQ(status, 0);
    // The raw key is the last 32 bytes of the DER SubjectPublicKeyInfo.
    return der.size() < 32 ? Bytes{} : Bytes(der.end() - 32, der.end());
  }
};

// Each case starts from a freshly built and signed bundle, applies one change and verifies. Where
// the change signs the manifest again with the right key, the signature itself is good, so the
// refusal must come from the manifest's form or content.
TEST_F(SignedBundle, VerifiesOnlyTheFilesAsSigned) {
  const fs::path executable = contents / "quillmarch-agent";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool verifies;
  };
  const Case cases[] = {
      {"as signed", [] {}, true},
      {"an empty folder added", [&] { fs::create_directories(contents / "Plugins"); }, true},
      {"a file added, then signed again",
       [&] {
         write(contents / "share/new.txt", "new\n", fs::perms(0644));
         ASSERT_EQ(sign(key), 0);
       },
       true},
      {"one byte changed past the first read block",
       [&] {
         // Opening for both reading and writing keeps the content; writing alone would truncate
         // the file. The byte at 200000 is 0x88 (1400000 + 200, modulo 256), so writing 0x5a
         // really changes it while the size stays the same.
         std::fstream file(contents / "share/large.bin",
                           std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(200000);
         file.put('\x5a');
       },
       false},
      {"a file added", [&] { write(contents / "share/new.txt", "new\n", fs::perms(0644)); }, false},
      {"a file removed", [&] { fs::remove(contents / "version"); }, false},
      {"a mode changed", [&] { fs::permissions(executable, fs::perms(0775)); }, false},
      {"the manifest edited to match a changed mode",
       [&] {
         // The manifest now agrees with the file on disk, so only the old signature can give the
         // edit away.
         fs::permissions(executable, fs::perms(0775));
         std::string text = read(manifest);
         text.replace(text.find("0755 "), 5, "0775 ");
         write(manifest, text, fs::perms(0644));
       },
       false},
      {"lines out of order, signed",
       [&] {
         std::string text = read(manifest);
         // After the header and the version line.
         const std::size_t first = text.find('\n', text.find('\n') + 1) + 1;
         const std::size_t second = text.find('\n', first) + 1;
         const std::size_t third = text.find('\n', second) + 1;
         // Swaps the first two lines after the header and version. The set of files described is
         // unchanged; only their order is wrong.
         text = text.substr(0, first) + text.substr(second, third - second) +
                text.substr(first, second - first) + text.substr(third);
         write(manifest, text, fs::perms(0644));
         signManifestAgain();
       },
       false},
      {"no final line end, signed",
       [&] {
         std::string text = read(manifest);
         text.pop_back();
         write(manifest, text, fs::perms(0644));
         signManifestAgain();
       },
       false},
      {"the manifest's version raised, signed",
       [&] {
         std::string text = read(manifest);
         // The version line is 14 characters with its line end. The version file still says 1.4.0,
         // so a validly signed manifest that disagrees with it must be refused.
         text.replace(text.find("version 1.4.0\n"), 14, "version 1.5.0\n");
         write(manifest, text, fs::perms(0644));
         signManifestAgain();
       },
       false},
      {"the manifest without its version line, signed",
       [&] {
         std::string text = read(manifest);
         text.erase(text.find("version 1.4.0\n"), 14);
         write(manifest, text, fs::perms(0644));
         signManifestAgain();
       },
       false},
      {"the signature truncated", [&] { fs::resize_file(signature, 63); }, false},
      {"the signature missing", [&] { fs::remove(signature); }, false},
      {"signed with another key", [&] { ASSERT_EQ(sign(otherKey), 0); }, false},
      {"a symbolic link added",
       [&] { fs::create_symlink("../version", contents / "share/version"); }, false},
      {"a fifo added", [&] { ASSERT_EQ(::mkfifo((contents / "pipe").c_str(), 0644), 0); }, false},
      {"the bundle gone", [&] { fs::remove_all(bundle); }, false},
  };
  // Rebuilding the bundle leaves the keys alone, so one public key serves all cases, including the
  // one signed with the other key.
  const Bytes publicKey = publicKeyOf(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeBundle();
    ASSERT_EQ(sign(key), 0);
    c.change();
    EXPECT_EQ(BundleSignature::verify(bundle, publicKey), c.verifies);
    // A version may be reported only for a bundle that verifies; every refused case must give no
    // version at all.
    EXPECT_EQ(BundleSignature::verifiedVersion(bundle, publicKey),
              c.verifies ? std::optional<std::string>("1.4.0") : std::nullopt);
  }
}

// Missing numbers count as zero, so 1.4 equals 1.4.0, and the first difference decides, however
// large the later numbers are.
TEST(Versions, CompareNumberByNumber) {
  using BundleSignature::compareVersions;
  EXPECT_EQ(compareVersions("1.4.0", "1.4.0"), std::strong_ordering::equal);
  EXPECT_EQ(compareVersions("1.4", "1.4.0"), std::strong_ordering::equal);
  // Compared as text, 1.10.0 would sort before 1.9.9; as numbers, 10 is greater than 9.
  EXPECT_EQ(compareVersions("1.10.0", "1.9.9"), std::strong_ordering::greater);
  EXPECT_EQ(compareVersions("1.3.9", "1.4"), std::strong_ordering::less);
  EXPECT_EQ(compareVersions("2", "1.99.99.99"), std::strong_ordering::greater);
}

TEST_F(SignedBundle, DevelopmentKeySignsForTheBuiltInReleaseKey) {
  const fs::path developmentKey = QUILLMARCH_DEVELOPMENT_RELEASE_KEY;
  if (developmentKey.empty()) GTEST_SKIP() << "this build has a deployment's release key";
  makeBundle();
  // Signing with the development key and verifying with the built-in one shows that the two belong
  // together.
  ASSERT_EQ(sign(developmentKey), 0);
  EXPECT_TRUE(BundleSignature::verify(bundle, BundleSignature::releaseKey()));
}

TEST_F(SignedBundle, ScriptRefusesWhatTheManifestCannotDescribe) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a symbolic link", [&] { fs::create_symlink("version", contents / "link"); }},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo((contents / "pipe").c_str(), 0644), 0); }},
      {"no version file", [&] { fs::remove(contents / "version"); }},
      {"a version that is not one",
       [&] { write(contents / "version", "1.4-beta\n", fs::perms(0644)); }},
      {"a line break in a path",
       [&] { write(contents / "share/two\nlines", "x", fs::perms(0644)); }},
  };
  for (const auto& [name, add] : cases) {
    SCOPED_TRACE(name);
    makeBundle();
    // Unlike the verification cases, the change comes before signing, so the script itself has to
    // notice it.
    add();
    EXPECT_EQ(sign(key), 1);
    // makeBundle removed any earlier manifest, so one found here would have been left by the
    // refused run.
    EXPECT_FALSE(fs::exists(manifest));
  }
}

}  // namespace
