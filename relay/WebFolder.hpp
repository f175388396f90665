#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The helper's web page as files in a folder (the installed copy, or a working copy named with
// --web), served under the relay's own origin. A request path is taken only when every one of
// its components is a plain name (no "..", no ".", nothing hidden, no empty component, no NUL
// or backslash), it leads through real folders (no link is followed) to a regular file of a
// known type and of bounded size. The folder is read at each request. Any thread.
class WebFolder {
 public:
  static constexpr std::uint64_t kMaxFileSize = std::uint64_t{16} << 20;
  static constexpr std::size_t kMaxDepth = 8;

  explicit WebFolder(std::string path) : path_(std::move(path)) {}

  struct File {
    int fd = -1;  // open for reading; the caller closes it
    std::string contentType;
    std::uint64_t size = 0;
  };
  // The file a (percent-decoded) request path names, "/" naming "index.html"; none when the
  // path is refused or names nothing servable.
  std::optional<File> open(std::string_view requestPath) const;

  // The Content-Type of a file name by its extension; empty for one that is not served.
  static std::string_view contentType(std::string_view name);

  // The headers every answer with a file of the page carries: its own origin only, WebSocket
  // connections back to the relay, no sniffing, and no Referer (a link's query holds secrets).
  static constexpr std::string_view kContentSecurityPolicy =
      "default-src 'self'; connect-src 'self'";

 private:
  std::string path_;
};
