#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The check an update makes before it installs a downloaded copy of the bundle as root: the
// bundle carries a manifest of every file (mode and SHA-256) and an Ed25519 signature over it
// by the deployment's release key, and every file, and only those, must match. scripts/
// sign-bundle writes both. Stateless; callable from any thread.
//
// Manifest (UTF-8, LF line ends): the line "quillmarch-bundle-manifest 2", the line
// "version V" with the release's version (as in the folder's file `version`), then one line per
// regular file, "MODE SHA256 PATH": four octal digits of the permission bits, 64 lowercase hex
// digits, the path relative to the bundle with '/' separators. Lines are sorted by path byte by
// byte, without duplicates, and the text ends with a LF. The signature file holds the raw
// 64-byte signature over the manifest's exact bytes.
namespace BundleSignature {

// Inside a bundle, relative paths (generic form, '/' separators).
inline constexpr std::string_view kManifestPath = "Signature/Manifest";
inline constexpr std::string_view kSignaturePath = "Signature/Manifest.sig";

// The version in a program folder's file `version`: one line of up to four dot-separated
// decimal numbers ("1.4.0"), each at most nine digits. None when the file is missing, not a
// regular file, or holds anything else.
std::optional<std::string> readVersion(const std::filesystem::path& folder);

// The order of two versions of that form, number by number; a missing number counts as 0.
std::strong_ordering compareVersions(std::string_view a, std::string_view b);

// The deployment's release public key: 32 raw Ed25519 bytes from the build-time setting
// QUILLMARCH_RELEASE_PUBLIC_KEY (a development build's own key when that is empty).
std::vector<std::uint8_t> releaseKey();

// True only when the manifest is signed by `publicKey` and every regular file of the bundle
// (other than the two signature files), and only those, matches the manifest's path, mode and
// SHA-256. Any symbolic link, device, socket or fifo in the bundle, an unreadable file, a
// malformed or oversized manifest, a signature file that is not exactly 64 bytes: false.
// Never throws (file errors count as "not verified"). The files are read again when the bundle
// is copied, so the caller verifies a copy that nobody else can change.
bool verify(const std::filesystem::path& bundle, std::span<const std::uint8_t> publicKey);

// The signed version of a bundle that verifies, which must also be what its file `version`
// holds; none when it does not verify.
std::optional<std::string> verifiedVersion(const std::filesystem::path& bundle,
                                           std::span<const std::uint8_t> publicKey);

}  // namespace BundleSignature
