// An independent viewer for the measurements: libvncclient connected to HOST:PORT, asking for
// the given encodings, that counts the updates it has taken in (the bytes it read are in its
// /proc/PID/io). Prints "ready WxH" once the first update is in, then "count FRAMES" each time
// a line comes on stdin; ends when stdin ends or the server goes away.
//
//   vnc-count HOST:PORT [ENCODINGS]        e.g. vnc-count 127.0.0.1:5901 "zlib raw"
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <rfb/rfbclient.h>

namespace {

int kTag;

void quiet(const char*, ...) {}

struct Counts {
  std::uint64_t frames = 0;
  bool announced = false;
};

Counts& countsOf(rfbClient* client) {
  return *static_cast<Counts*>(rfbClientGetClientData(client, &kTag));
}

void finished(rfbClient* client) {
  Counts& counts = countsOf(client);
  ++counts.frames;
  if (!counts.announced) {
    counts.announced = true;
    std::printf("ready %dx%d\n", client->width, client->height);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vnc-count HOST:PORT [ENCODINGS]\n");
    return 2;
  }
  const std::string address = argv[1];
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "vnc-count: %s names no port\n", argv[1]);
    return 2;
  }
  rfbClientLog = rfbClientErr = quiet;
  rfbClient* client = rfbGetClient(8, 3, 4);
  Counts counts;
  rfbClientSetClientData(client, &kTag, &counts);
  client->FinishedFrameBufferUpdate = finished;
  // Without a list libvncclient asks for its own default, as any program built on it would.
  if (argc > 2) client->appData.encodingsString = argv[2];
  static std::string host = address.substr(0, colon);
  client->serverHost = strdup(host.c_str());
  client->serverPort = std::atoi(address.c_str() + colon + 1);
  if (!rfbInitClient(client, nullptr, nullptr)) return 1;
  for (;;) {
    const int waited = WaitForMessage(client, 100000);
    if (waited < 0) break;
    if (waited > 0 && !HandleRFBServerMessage(client)) break;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
      std::printf("count %llu\n", static_cast<unsigned long long>(counts.frames));
      std::fflush(stdout);
    }
  }
  rfbClientCleanup(client);
  return 0;
}
