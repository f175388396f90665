#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// One plain HTTP request to a loopback port from a chosen 127.0.0.0/8 source address, for the
// tests that must look like many clients or set headers the share library never sends. Blocking,
// with a receive guard so that a server that never answers fails the test instead of hanging it.
namespace rawHttp {

// A connected socket from `source` (bound before connecting), or -1.
inline int open(std::uint16_t port, const std::string& source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval guard{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a WebSocket upgrade of `target` on a connected socket and returns the status of the
// answer (0 when none came); the socket stays open.
inline int askUpgrade(int fd, const std::string& target,
                      const std::vector<std::string>& headers = {}) {
  std::string request = "GET " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  request += "\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char answer[64] = {};
  const auto got = ::recv(fd, answer, sizeof answer - 1, 0);
  if (got < 12) return 0;
  return std::atoi(answer + 9);
}

// The status of the answer to a WebSocket upgrade of `target` (0 when none came).
inline int upgrade(std::uint16_t port, const std::string& target,
                   const std::vector<std::string>& headers = {},
                   const std::string& source = "127.0.0.1") {
  const int fd = open(port, source);
  if (fd < 0) return 0;
  const int status = askUpgrade(fd, target, headers);
  ::close(fd);
  return status;
}

// A plain GET of `target` and the whole answer the server sent before closing.
struct Answer {
  int status = 0;
  std::string head, body;
};
// Sends a whole request (head and body as written) and returns the whole answer the server sent
// before closing.
inline Answer roundTrip(std::uint16_t port, const std::string& request,
                        const std::string& source = "127.0.0.1") {
  Answer answer;
  const int fd = open(port, source);
  if (fd < 0) return answer;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char chunk[65536];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, got);
  ::close(fd);
  const auto split = all.find("\r\n\r\n");
  if (all.size() < 12 || split == std::string::npos) return answer;
  answer.status = std::atoi(all.c_str() + 9);
  answer.head = all.substr(0, split);
  answer.body = all.substr(split + 4);
  return answer;
}

// A plain GET of `target`.
inline Answer get(std::uint16_t port, const std::string& target,
                  const std::string& source = "127.0.0.1") {
  return roundTrip(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", source);
}

// A POST of a JSON `body` to `target` with further header lines.
inline Answer post(std::uint16_t port, const std::string& target, const std::string& body,
                   const std::vector<std::string>& headers = {}) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  return roundTrip(port, request + "\r\n" + body);
}

}  // namespace rawHttp
