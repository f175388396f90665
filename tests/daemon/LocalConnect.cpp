// A program other than the agent that connects to the daemon's local socket at the path given
// as its argument and waits for a byte. It prints what happened: "closed" when the other side
// ended the connection, "data" when bytes came, "no connection" when it could not connect,
// "timeout" when nothing came within ten seconds, "error" otherwise.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::puts("no connection");
    return 0;
  }
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  std::puts(n == 0 ? "closed" : n > 0 ? "data" : timedOut ? "timeout" : "error");
  ::close(fd);
  return 0;
}
