#pragma once

#include <cstddef>

#include <linux/sockios.h>
#include <sys/ioctl.h>

// Bytes a stream socket has taken from us but the other end has not yet acknowledged (TCP) or
// read (Unix): what is still on its way. 0 for a closed socket or when the kernel won't say.
inline std::size_t socketBacklog(int fd) {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}
