// The cost of building one framebuffer update at 1920 × 1080, beside the yardsticks of one
// frame copy and one frame compare measured in the same run; a one-tile change both with and
// without the source saying where it is.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "Fakes.hpp"
#include "PaintedScreen.hpp"
#include "SyntheticScreen.hpp"
#include "rfb/MoveFinder.hpp"
#include "rfb/RfbProtocol.hpp"
#include "rfb/UpdateBuilder.hpp"

namespace {

constexpr FrameSize kSize{1920, 1080};
constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;

std::vector<std::uint8_t> desktop(std::uint64_t frame) {
  std::vector<std::uint8_t> pixels(kFrameBytes);
  SyntheticScreen::render(SyntheticScreen::Scenario::scroll, kSize, frame, pixels);
  return pixels;
}

void BM_FrameMemcpy(benchmark::State& state) {
  const auto a = desktop(0);
  std::vector<std::uint8_t> b(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kFrameBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}

void BM_FrameMemcmp(benchmark::State& state) {
  const auto a = desktop(0);
  const auto b = a;
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), kFrameBytes));
}

PixelFormat rgb565() { return PixelFormat{16, 16, false, true, 31, 63, 31, 11, 5, 0}; }

// A full frame in the given settings, every round.
void fullFrame(benchmark::State& state, ViewerSettings settings) {
  FakeScreen screen(kSize);
  screen.fill(desktop(0));
  UpdateBuilder builder(screen);
  builder.announce(kSize);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto message = builder.build(settings, true);
    bytes = message->size();
    benchmark::DoNotOptimize(message->data());
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}

void BM_FullRawDefault(benchmark::State& state) { fullFrame(state, ViewerSettings{}); }
void BM_FullZlib(benchmark::State& state) { fullFrame(state, ViewerSettings{{}, true, false}); }
void BM_Full16BitRaw(benchmark::State& state) {
  fullFrame(state, ViewerSettings{rgb565(), false, false});
}

void BM_OneChangedTile(benchmark::State& state) {
  FakeScreen screen(kSize);
  screen.fill(desktop(0));
  UpdateBuilder builder(screen);
  builder.announce(kSize);
  builder.build(ViewerSettings{}, true);
  std::uint8_t value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    screen.set(1000, 500, ++value, 0, 0);
    state.ResumeTiming();
    auto message = builder.build(ViewerSettings{}, false);
    benchmark::DoNotOptimize(message->data());
  }
}

// The same change from a source that says where it is: one tile copied and compared.
void BM_OneChangedTileByArea(benchmark::State& state) {
  PaintedScreen screen(kSize);
  screen.paint({0, 0, kSize.width, kSize.height}, 1, false);
  UpdateBuilder builder(screen);
  builder.announce(kSize);
  builder.build(ViewerSettings{}, true);
  std::uint8_t value = 1;
  for (auto _ : state) {
    state.PauseTiming();
    screen.paint({1000, 500, 1, 1}, ++value);
    state.ResumeTiming();
    auto message = builder.build(ViewerSettings{}, false);
    benchmark::DoNotOptimize(message->data());
  }
}

void BM_NothingChanged(benchmark::State& state) {
  FakeScreen screen(kSize);
  screen.fill(desktop(0));
  UpdateBuilder builder(screen);
  builder.announce(kSize);
  builder.build(ViewerSettings{}, true);
  builder.build(ViewerSettings{}, true);  // both buffers now hold the frame
  for (auto _ : state) benchmark::DoNotOptimize(builder.build(ViewerSettings{}, false));
}

// Looking for a move between two frames of the scroll scenario (a 1000 × 700 region moved by 8
// rows), and between two frames of video, where nothing moved.
void findMove(benchmark::State& state, SyntheticScreen::Scenario scenario) {
  std::vector<std::uint8_t> a(kFrameBytes), b(kFrameBytes);
  SyntheticScreen::render(scenario, kSize, 0, a);
  SyntheticScreen::render(scenario, kSize, 1, b);
  MoveFinder finder;
  std::int64_t rows = 0;
  for (auto _ : state) {
    const auto move = finder.find(a, b, kSize, {0, 0, kSize.width, kSize.height});
    rows = move ? move->to.height : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["moved_rows"] = static_cast<double>(rows);
}

void BM_FindScroll(benchmark::State& state) { findMove(state, SyntheticScreen::Scenario::scroll); }
void BM_FindInVideo(benchmark::State& state) { findMove(state, SyntheticScreen::Scenario::video); }

// One scroll step as a zlib update, with and without CopyRect: the frames alternate, so each
// update is a scroll one way or the other.
void scrollUpdate(benchmark::State& state, bool copyRect) {
  const auto frames = std::array{desktop(0), desktop(1)};
  FakeScreen screen(kSize);
  screen.fill(frames[0]);
  UpdateBuilder builder(screen);
  builder.announce(kSize);
  ViewerSettings settings;
  settings.zlib = true;
  settings.copyRect = copyRect;
  builder.build(settings, true);
  std::size_t bytes = 0, shown = 0;  // bytes: of all updates together
  for (auto _ : state) {
    state.PauseTiming();
    screen.fill(frames[++shown % 2]);
    state.ResumeTiming();
    auto message = builder.build(settings, false);
    bytes += message->size();
    benchmark::DoNotOptimize(message->data());
  }
  state.counters["message_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_ScrollZlib(benchmark::State& state) { scrollUpdate(state, false); }
void BM_ScrollZlibCopyRect(benchmark::State& state) { scrollUpdate(state, true); }

// The payload bytes a frame of each synthetic scenario costs in each encoding, with the time
// a frame takes to build: zlib, Tight lossless, Tight with JPEG at quality 7.
void BM_ScenarioBytes(benchmark::State& state) {
  const auto scenario = static_cast<SyntheticScreen::Scenario>(state.range(0));
  ViewerSettings settings;
  settings.zlib = true;
  settings.preferred = state.range(1) == 0 ? rfb::kZlib : rfb::kTight;
  if (state.range(1) == 2) settings.quality = 7;
  SyntheticScreen screen(scenario, kSize);
  UpdateBuilder builder(screen);
  builder.announce(kSize);
  builder.build(settings, true);
  const std::uint64_t start = builder.bytesSent();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    screen.show(++frame);
    benchmark::DoNotOptimize(builder.build(settings, false));
  }
  state.counters["bytes_per_frame"] =
      static_cast<double>(builder.bytesSent() - start) / static_cast<double>(frame);
}

BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameMemcmp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRawDefault)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullZlib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Full16BitRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneChangedTile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneChangedTileByArea)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NothingChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindScroll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindInVideo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollZlib)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollZlibCopyRect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScenarioBytes)
    ->ArgNames({"scenario", "encoding"})
    ->ArgsProduct({{static_cast<int>(SyntheticScreen::Scenario::typing),
                    static_cast<int>(SyntheticScreen::Scenario::scroll),
                    static_cast<int>(SyntheticScreen::Scenario::video),
                    static_cast<int>(SyntheticScreen::Scenario::fullscreen)},
                   {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
