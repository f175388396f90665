// The main of every benchmark program.
#include <benchmark/benchmark.h>

#include "base/Memory.hpp"

// The programs keep large buffers in the heap; the benchmarks measure the same.
int main(int argc, char** argv) {
  memory::keepLargeBuffersInHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
