#include "installer/BundleSignature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/Base64.hpp"
#include "base/Bytes.hpp"
#include "e2e/Crypto.hpp"

#ifndef QUILLMARCH_RELEASE_PUBLIC_KEY
#error "agent/CMakeLists.txt defines QUILLMARCH_RELEASE_PUBLIC_KEY for this file"
#endif

namespace BundleSignature {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "quillmarch-bundle-manifest 2\n";
constexpr std::string_view kVersionLine = "version ";
// A line is about 70 bytes and the path, so this allows well over ten thousand files while the
// manifest stays small enough to hold whole before its signature has been checked.
constexpr std::uintmax_t kManifestLimit = 1 << 20;
constexpr std::size_t kSignatureSize = 64;
// Bytes before the path on a manifest line: "MODE SHA256 ".
constexpr std::size_t kPathOffset = 4 + 1 + 64 + 1;

constexpr bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::uint8_t hexValue(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// A build with a mistyped key must not build at all rather than refuse every update.
static_assert(std::string_view(QUILLMARCH_RELEASE_PUBLIC_KEY).size() == 64 &&
                  isLowerHex(QUILLMARCH_RELEASE_PUBLIC_KEY),
              "QUILLMARCH_RELEASE_PUBLIC_KEY must be 64 lowercase hex digits");

using Consumer = std::function<void(std::span<const std::uint8_t>)>;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads a regular file, never through a symbolic link, handing its bytes to `consume` block by
// block, and puts its permission bits into `mode`. False when it is anything but a regular
// file, cannot be read, or holds more than `limit` bytes.
bool readRegular(const fs::path& path, std::uintmax_t limit, unsigned& mode,
                 const Consumer& consume) {
  // O_NONBLOCK: a fifo put in place of a listed file must not make the open wait for a writer;
  // it changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<std::FILE, CloseFile> file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > limit) {
    return false;
  }
  mode = status.st_mode & 07777;
  std::vector<std::uint8_t> block(64 * 1024);
  std::uintmax_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    total += n;
    // The size can grow after fstat; the limit holds for what is actually read.
    if (total > limit) return false;
    if (n > 0) consume({block.data(), n});
    if (n < block.size()) return std::ferror(file.get()) == 0;
  }
}

// Whether a manifest path is one the signer could have written for a file inside the bundle:
// relative, without empty, "." or ".." components, without NUL. Anything else could only name
// a file outside what was signed.
bool validPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

struct Entry {
  std::string path;
  unsigned mode = 0;
  std::string_view sha256;  // 64 lowercase hex digits, inside the manifest's text
};

// The manifest's lines, or none when the text breaks any rule of the format. Lines must be
// sorted and unique, so that one set of files has exactly one manifest.
struct Manifest {
  std::string version;
  std::vector<Entry> entries;
};

std::optional<std::vector<std::uint32_t>> versionNumbers(std::string_view text);

std::optional<Manifest> parseManifest(std::string_view text) {
  if (!text.starts_with(kHeader) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kHeader.size());
  // The release's version, signed with the files, so that nobody can pass an old release off
  // as a new one.
  const std::string_view versionLine = text.substr(0, text.find('\n'));
  if (!versionLine.starts_with(kVersionLine)) return std::nullopt;
  Manifest manifest{std::string(versionLine.substr(kVersionLine.size())), {}};
  if (!versionNumbers(manifest.version)) return std::nullopt;
  text.remove_prefix(versionLine.size() + 1);
  std::vector<Entry>& entries = manifest.entries;
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(line.size() + 1);
    if (line.size() <= kPathOffset || line[4] != ' ' || line[kPathOffset - 1] != ' ') {
      return std::nullopt;
    }
    unsigned mode = 0;
    for (char c : line.substr(0, 4)) {
      if (c < '0' || c > '7') return std::nullopt;
      mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    const std::string_view sha256 = line.substr(5, 64);
    std::string path(line.substr(kPathOffset));
    if (!isLowerHex(sha256) || !validPath(path)) return std::nullopt;
    // std::string compares bytes as unsigned char, the order of `LC_ALL=C sort`.
    if (!entries.empty() && !(entries.back().path < path)) return std::nullopt;
    entries.push_back({std::move(path), mode, sha256});
  }
  return manifest;
}

// The bundle's regular files other than the signature's two, as sorted relative paths; none
// when the bundle is not a folder, cannot be listed, or holds anything but folders and
// regular files.
std::optional<std::vector<std::string>> listFiles(const fs::path& bundle) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(bundle, error))) return std::nullopt;
  std::vector<std::string> files;
  // The iterator does not descend through links to folders; a link of any kind is refused.
  fs::recursive_directory_iterator it(bundle, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) return std::nullopt;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return std::nullopt;
    std::string relative = it->path().lexically_relative(bundle).generic_string();
    if (relative != kManifestPath && relative != kSignaturePath) {
      files.push_back(std::move(relative));
    }
  }
  if (error) return std::nullopt;
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::string> verifyOrThrow(const fs::path& bundle,
                                         std::span<const std::uint8_t> publicKey) {
  unsigned mode = 0;
  std::string signature, manifest;
  const auto appendTo = [](std::string& text) -> Consumer {
    return [&text](std::span<const std::uint8_t> data) {
      text.append(reinterpret_cast<const char*>(data.data()), data.size());
    };
  };
  if (!readRegular(bundle / kSignaturePath, kSignatureSize, mode, appendTo(signature)) ||
      signature.size() != kSignatureSize ||
      !readRegular(bundle / kManifestPath, kManifestLimit, mode, appendTo(manifest))) {
    return std::nullopt;
  }
  // Until the signature holds, the manifest is text from anybody: nothing of it is parsed.
  if (!crypto::verifyEd25519(publicKey, bytes::of(manifest), bytes::of(signature))) {
    return std::nullopt;
  }

  const auto parsed = parseManifest(manifest);
  const auto files = listFiles(bundle);
  if (!parsed || !files ||
      !std::equal(parsed->entries.begin(), parsed->entries.end(), files->begin(), files->end(),
                  [](const Entry& entry, const std::string& file) { return entry.path == file; })) {
    return std::nullopt;
  }
  // The names all match before any file is hashed, so a wrong bundle costs no reading.
  for (const Entry& entry : parsed->entries) {
    crypto::Sha256 hash;
    if (!readRegular(bundle / entry.path, std::numeric_limits<std::uintmax_t>::max(), mode,
                     [&hash](std::span<const std::uint8_t> data) { hash.update(data); }) ||
        mode != entry.mode || hex::lower(hash.finish()) != entry.sha256) {
      return std::nullopt;
    }
  }
  // The folder's own `version` (listed, so signed too) says the same as the manifest.
  if (readVersion(bundle) != parsed->version) return std::nullopt;
  return parsed->version;
}

// The numbers of a version text, or none when it is not of the form readVersion accepts.
std::optional<std::vector<std::uint32_t>> versionNumbers(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('.', start);
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    numbers.push_back(static_cast<std::uint32_t>(std::stoul(std::string(part))));
    if (numbers.size() > 4) return std::nullopt;
    if (end == std::string_view::npos) return numbers;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> readVersion(const fs::path& folder) {
  // "1.2.3\n" and a little room; a larger file is not a version.
  constexpr std::uintmax_t kVersionLimit = 64;
  unsigned mode = 0;
  std::string text;
  const bool read = readRegular(
      folder / "version", kVersionLimit, mode, [&text](std::span<const std::uint8_t> data) {
        text.append(reinterpret_cast<const char*>(data.data()), data.size());
      });
  if (!read) return std::nullopt;
  if (text.ends_with('\n')) text.pop_back();
  if (!versionNumbers(text)) return std::nullopt;
  return text;
}

std::strong_ordering compareVersions(std::string_view a, std::string_view b) {
  std::vector<std::uint32_t> left = versionNumbers(a).value_or(std::vector<std::uint32_t>{});
  std::vector<std::uint32_t> right = versionNumbers(b).value_or(std::vector<std::uint32_t>{});
  const std::size_t size = std::max(left.size(), right.size());
  left.resize(size);
  right.resize(size);
  return left <=> right;
}

std::vector<std::uint8_t> releaseKey() {
  constexpr std::string_view text = QUILLMARCH_RELEASE_PUBLIC_KEY;
  std::vector<std::uint8_t> key;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    key.push_back(static_cast<std::uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
  }
  return key;
}

std::optional<std::string> verifiedVersion(const fs::path& bundle,
                                           std::span<const std::uint8_t> publicKey) {
  try {
    return verifyOrThrow(bundle, publicKey);
  } catch (...) {
    // Memory or OpenSSL failing on the way: a bundle that could not be checked is not trusted.
    return std::nullopt;
  }
}

bool verify(const fs::path& bundle, std::span<const std::uint8_t> publicKey) {
  return verifiedVersion(bundle, publicKey).has_value();
}

}  // namespace BundleSignature
