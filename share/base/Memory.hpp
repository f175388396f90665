#pragma once

#include <malloc.h>

namespace memory {

// Called once at the start of a program. Sealed records (up to 1 MiB), relay frames (up to
// 8 MiB) and framebuffer updates are allocated and freed at a high rate. glibc would serve
// each of them with a fresh mmap, whose pages the kernel must fault in and zero every time
// (measured: a third of the relay throughput). Keeping such blocks in the heap lets them be
// reused; memory use stays bounded by the largest blocks actually in flight.
inline void keepLargeBuffersInHeap() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

// Called once at the start of a program that serves a screen and holds few large blocks, each
// for long (frames of the capture and of each session, update messages): such a block gets its
// own mapping, returned to the system as soon as it is freed, so a burst of full-screen updates
// does not leave the heap grown for good. Only two arenas: the capture thread and the sessions'
// thread would otherwise each grow their own and keep its freed space.
inline void returnLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace memory
