#include "rfb/MoveFinder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
// The least number of lines that must agree on a shift before it is looked at.
constexpr int kMinVotes = 3;
// A line that stands in more places than this in the old frame casts no votes.
constexpr std::ptrdiff_t kMostRepeats = 32;
// How many of the shifts with the most votes are measured by their runs.
constexpr std::size_t kCandidates = 4;

std::uint32_t pixelAt(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Xor then multiply by an odd number is a bijection of the state, so two lines that differ in
// one word always hash apart; two lanes keep the multiplies from waiting on each other.
std::uint64_t hashLine(const std::uint8_t* p, std::size_t bytes) {
  std::uint64_t a = 0x243F6A8885A308D3ULL, b = 0x13198A2E03707344ULL;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    std::uint64_t w0, w1;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + i + 8, 8);
    a = (a ^ w0) * kMultiplier;
    b = (b ^ w1) * kMultiplier;
  }
  for (; i + 4 <= bytes; i += 4) a = (a ^ pixelAt(p + i)) * kMultiplier;
  return (a ^ (b >> 31) ^ (b << 33)) * kMultiplier;
}

}  // namespace

std::optional<FrameMove> MoveFinder::find(std::span<const std::uint8_t> held,
                                          std::span<const std::uint8_t> now, FrameSize size,
                                          FrameArea area) {
  differing_ = {};
  const std::size_t frameBytes = static_cast<std::size_t>(std::max(size.width, 0)) *
                                 static_cast<std::size_t>(std::max(size.height, 0)) * 4;
  if (held.size() < frameBytes || now.size() < frameBytes) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(std::max(size.width, 0)) * 4;
  const FrameArea whole{0, 0, size.width, size.height};
  return find(FrameView{held.data(), stride, whole}, FrameView{now.data(), stride, whole}, size,
              area);
}

std::optional<FrameMove> MoveFinder::find(const FrameView& held, const FrameView& now,
                                          FrameSize size, FrameArea area) {
  size_ = size;
  differing_ = {};
  area = area.clip(size);
  // Nothing outside the views is read: the box lies inside `area`, and moves inside the box.
  if (area.empty() || !held.area.holds({0, 0, size.width, size.height}) || !now.area.holds(area)) {
    return std::nullopt;
  }
  differing_ = bounds(held, now, area);
  const FrameArea box = differing_;
  if (box.empty() || std::int64_t{box.width} * box.height < minPixels) return std::nullopt;
  if (auto move = vertical(held, now, box)) return move;
  return horizontal(held, now, box);
}

// Whole rows are compared first, as most rows of most updates are unchanged; a row that differs
// is scanned from both ends for its first and last differing pixel.
FrameArea MoveFinder::bounds(const FrameView& held, const FrameView& now, FrameArea area) const {
  if (area.empty()) return {};
  int x0 = area.x + area.width, x1 = area.x, y0 = -1, y1 = -1;
  for (int y = area.y; y < area.y + area.height; ++y) {
    // Both point at column area.x of the row.
    const std::uint8_t* h = held.at(area.x, y);
    const std::uint8_t* n = now.at(area.x, y);
    if (std::memcmp(h, n, static_cast<std::size_t>(area.width) * 4) == 0) continue;
    if (y0 < 0) y0 = y;
    y1 = y + 1;
    int first = 0;
    while (pixelAt(h + static_cast<std::size_t>(first) * 4) ==
           pixelAt(n + static_cast<std::size_t>(first) * 4)) {
      ++first;
    }
    int last = area.width - 1;
    while (pixelAt(h + static_cast<std::size_t>(last) * 4) ==
           pixelAt(n + static_cast<std::size_t>(last) * 4)) {
      --last;
    }
    first += area.x;
    last += area.x;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last + 1);
  }
  if (y0 < 0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

std::optional<FrameMove> MoveFinder::vertical(const FrameView& held, const FrameView& now,
                                              FrameArea box) {
  if (!mayHaveMoved(held, now, box, false)) return std::nullopt;
  const std::size_t bytes = static_cast<std::size_t>(box.width) * 4;
  heldHashes_.resize(static_cast<std::size_t>(box.height));
  nowHashes_.resize(static_cast<std::size_t>(box.height));
  for (int i = 0; i < box.height; ++i) {
    heldHashes_[static_cast<std::size_t>(i)] = hashLine(held.at(box.x, box.y + i), bytes);
    nowHashes_[static_cast<std::size_t>(i)] = hashLine(now.at(box.x, box.y + i), bytes);
  }
  const auto run = bestRun(heldHashes_, nowHashes_);
  if (!run) return std::nullopt;
  const auto [shift, first, end] = *run;
  const FrameMove move{{box.x, box.y + first, box.width, end - first}, 0, shift};
  if (end - first < minRun || std::int64_t{box.width} * (end - first) < minPixels ||
      !equal(held, now, move)) {
    return std::nullopt;
  }
  return move;
}

// A move shows on every line of the box it covers: a few pixels of the new frame are found
// again in the old one, shifted along the move. Without one such match for a few samples there
// is nothing to look for, and the line hashes (the costly part) are spared, as for a video
// playing in place. A move too small to touch a sample is only sent as pixels.
bool MoveFinder::mayHaveMoved(const FrameView& held, const FrameView& now, FrameArea box,
                              bool sideways) const {
  constexpr int kWindow = 8;
  if (box.width < 4 * kWindow || box.height < 4 * kWindow) return true;
  for (const int y : {box.y + box.height / 4, box.y + box.height / 2, box.y + box.height * 3 / 4}) {
    for (const int part : {1, 2, 3}) {
      const int x = box.x + box.width * part / 4 - kWindow / 2;
      const std::uint8_t* window = now.at(x, y);
      if (sideways) {
        for (int from = box.x; from + kWindow <= box.x + box.width; ++from) {
          if (from != x && std::memcmp(held.at(from, y), window, kWindow * 4) == 0) return true;
        }
      } else {
        for (int from = box.y; from < box.y + box.height; ++from) {
          if (from != y && std::memcmp(held.at(x, from), window, kWindow * 4) == 0) return true;
        }
      }
    }
  }
  return false;
}

std::optional<FrameMove> MoveFinder::horizontal(const FrameView& held, const FrameView& now,
                                                FrameArea box) {
  if (!mayHaveMoved(held, now, box, true)) return std::nullopt;
  const auto columns = static_cast<std::size_t>(box.width);
  heldHashes_.assign(columns, 0x243F6A8885A308D3ULL);
  nowHashes_.assign(columns, 0x243F6A8885A308D3ULL);
  // Row by row, so that memory is read in order; each column keeps its own running hash.
  for (int y = box.y; y < box.y + box.height; ++y) {
    const std::uint8_t* h = held.at(box.x, y);
    const std::uint8_t* n = now.at(box.x, y);
    for (std::size_t c = 0; c < columns; ++c) {
      heldHashes_[c] = (heldHashes_[c] ^ pixelAt(h + c * 4)) * kMultiplier;
      nowHashes_[c] = (nowHashes_[c] ^ pixelAt(n + c * 4)) * kMultiplier;
    }
  }
  const auto run = bestRun(heldHashes_, nowHashes_);
  if (!run) return std::nullopt;
  const auto [shift, first, end] = *run;
  const FrameMove move{{box.x + first, box.y, end - first, box.height}, shift, 0};
  if (end - first < minRun || std::int64_t{box.height} * (end - first) < minPixels ||
      !equal(held, now, move)) {
    return std::nullopt;
  }
  return move;
}

std::optional<MoveFinder::Run> MoveFinder::bestRun(const std::vector<std::uint64_t>& heldHashes,
                                                   const std::vector<std::uint64_t>& nowHashes) {
  const int n = static_cast<int>(heldHashes.size());
  sorted_.resize(heldHashes.size());
  for (int i = 0; i < n; ++i) sorted_[static_cast<std::size_t>(i)] = {heldHashes[i], i};
  std::sort(sorted_.begin(), sorted_.end());
  votes_.assign(static_cast<std::size_t>(2 * n + 1), 0);
  for (int j = 0; j < n; ++j) {
    const std::uint64_t hash = nowHashes[static_cast<std::size_t>(j)];
    const auto first = std::lower_bound(sorted_.begin(), sorted_.end(), std::pair{hash, -1});
    auto end = first;
    while (end != sorted_.end() && end->first == hash && end - first <= kMostRepeats) ++end;
    // A line found in many places (blank space, a background) says nothing of the shift. One
    // found in a few (the rows of one line of text) votes for each: the true shift gets the
    // most votes, as only there every row of the group agrees.
    if (end - first > kMostRepeats) continue;
    for (auto it = first; it != end; ++it) ++votes_[static_cast<std::size_t>(j - it->second + n)];
  }
  // Shifts close to the true one can come near it in votes (rows repeat in runs): the few with
  // the most votes are each measured by the run they explain, and the longest run wins.
  std::array<std::pair<int, int>, kCandidates> top{};  // votes and shift, most votes first
  for (int shift = -n; shift <= n; ++shift) {
    const int v = votes_[static_cast<std::size_t>(shift + n)];
    if (shift == 0 || v < kMinVotes || v <= top.back().first) continue;
    top.back() = {v, shift};
    std::sort(top.begin(), top.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  std::optional<Run> best;
  for (const auto& [v, shift] : top) {
    if (v == 0) break;
    const auto [first, end] = longestRun(heldHashes, nowHashes, shift);
    if (!best || end - first > best->end - best->first) best = Run{shift, first, end};
  }
  return best;
}

std::pair<int, int> MoveFinder::longestRun(const std::vector<std::uint64_t>& heldHashes,
                                           const std::vector<std::uint64_t>& nowHashes, int shift) {
  const int n = static_cast<int>(heldHashes.size());
  int bestFirst = 0, bestEnd = 0, runFirst = -1;
  const int from = std::max(0, shift), to = std::min(n, n + shift);
  for (int j = from; j <= to; ++j) {
    const bool match = j < to && nowHashes[static_cast<std::size_t>(j)] ==
                                     heldHashes[static_cast<std::size_t>(j - shift)];
    if (match) {
      if (runFirst < 0) runFirst = j;
    } else if (runFirst >= 0) {
      if (j - runFirst > bestEnd - bestFirst) {
        bestFirst = runFirst;
        bestEnd = j;
      }
      runFirst = -1;
    }
  }
  return {bestFirst, bestEnd};
}

bool MoveFinder::equal(const FrameView& held, const FrameView& now, const FrameMove& move) const {
  const FrameArea from = move.from();
  if (from.clip(size_) != from || move.to.clip(size_) != move.to) return false;
  const std::size_t bytes = static_cast<std::size_t>(move.to.width) * 4;
  for (int r = 0; r < move.to.height; ++r) {
    if (std::memcmp(now.at(move.to.x, move.to.y + r), held.at(from.x, from.y + r), bytes) != 0)
      return false;
  }
  return true;
}
