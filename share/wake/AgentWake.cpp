/*
 * Reads a MAC address from text, builds its Wake-on-LAN packet and broadcasts it over UDP on the
 * local IPv4 networks. The one-argument send supplies a real socket and the system's interface
 * list to the longer send, which opens the sender, enables broadcast and only then sends.
 * normalizedMac and send share one parser, so they accept the same spellings. IPv4 values are kept
 * in host byte order and swapped only at the system structures.
 */
#include "wake/AgentWake.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

namespace AgentWake {
namespace {

// Takes 12 bare hex digits or six pairs joined by ':' or '-', after trimming surrounding
// whitespace. Absent, blank or malformed text gives nullopt.
std::optional<std::array<std::uint8_t, 6>> parseMac(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const char* space = " \t\n\r\v\f";
  const auto first = text->find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  std::string s = text->substr(first, text->find_last_not_of(space) - first + 1);
  if (s.size() == 17) {
    const char separator = s[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    // The same separator must stand in all five places, so a mix of ':' and '-' is refused.
    for (std::size_t at : {2, 5, 8, 11, 14}) {
      if (s[at] != separator) return std::nullopt;
    }
    std::string digits;
    // Indexes 2, 5, 8, 11 and 14 leave remainder 2 and are dropped, so 12 characters remain and
    // both spellings share the code below.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i % 3 != 2) digits.push_back(s[i]);
    }
    s = digits;
  }
  if (s.size() != 12) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = value(s[2 * i]), lo = value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mac;
}

class UdpSender : public DatagramSender {
 public:
  ~UdpSender() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() override {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    return fd_ >= 0;
  }
  bool enableBroadcast() override {
    int on = 1;
    // Without SO_BROADCAST the kernel refuses a send to a broadcast address.
    return ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
  }
  long sendTo(std::uint32_t address, std::uint16_t port,
              std::span<const std::uint8_t> data) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof to);
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::optional<std::string> normalizedMac(const std::optional<std::string>& text) {
  const auto mac = parseMac(text);
  if (!mac) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i) out.push_back(':');
    out.push_back(kDigits[(*mac)[i] >> 4]);
    out.push_back(kDigits[(*mac)[i] & 15]);
  }
  return out;
}

std::vector<std::uint8_t> magicPacket(const std::array<std::uint8_t, 6>& mac) {
  std::vector<std::uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

std::vector<InterfaceAddress> localInterfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failure looks like having no interfaces, which makes send fall back to 255.255.255.255.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    InterfaceAddress entry;
    entry.up = i->ifa_flags & IFF_UP;
    entry.broadcast = i->ifa_flags & IFF_BROADCAST;
    entry.running = i->ifa_flags & IFF_RUNNING;
    entry.loopback = i->ifa_flags & IFF_LOOPBACK;
    // The address pointer can be null, and other families are listed too. Such entries stay
    // without an address, and broadcastAddresses passes over them.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      entry.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
    if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
      entry.netmask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    }
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

std::set<std::uint32_t> broadcastAddresses(const std::vector<InterfaceAddress>& interfaces) {
  std::set<std::uint32_t> out;
  for (const auto& i : interfaces) {
    if (!i.up || !i.broadcast || !i.running || i.loopback || !i.address || !i.netmask) continue;
    // More than 30 mask bits means /31 or /32, which have no directed broadcast address.
    if (*i.netmask == 0 || std::popcount(*i.netmask) > 30) continue;
    out.insert(*i.address | ~*i.netmask);
  }
  return out;
}

std::unique_ptr<DatagramSender> udpSender() { return std::make_unique<UdpSender>(); }

void send(const std::string& mac, DatagramSender& sender,
          const std::vector<InterfaceAddress>& interfaces) {
  const auto address = parseMac(mac);
  if (!address) throw ShareError("The Wake-on-LAN MAC address is invalid.");
  const auto packet = magicPacket(*address);
  if (!sender.open())
    throw ShareError("Quillmarch couldn't open a network socket to wake the computer.");
  if (!sender.enableBroadcast()) {
    throw ShareError("Quillmarch couldn't enable network broadcast to wake the computer.");
  }
  bool sent = false;
  for (std::uint32_t broadcast : broadcastAddresses(interfaces)) {
    // One complete send is enough for success; a failure on another network is ignored.
    if (sender.sendTo(broadcast, 9, packet) == static_cast<long>(packet.size())) sent = true;
  }
  if (sent) return;
  // Reached when there was no usable network or every directed send failed. Only a failure here is
  // reported.
  if (sender.sendTo(0xFFFFFFFFu, 9, packet) != static_cast<long>(packet.size())) {
    throw ShareError(
        "Quillmarch couldn't send the wake signal. Check its Local Network permission and your network connection.");
  }
}

void send(const std::string& mac) {
  auto sender = udpSender();
  send(mac, *sender, localInterfaces());
}

}  // namespace AgentWake
