#include "tree/builder/hist_tree/hist_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "panic.h"

namespace tervane::tree::builder::hist_tree {
namespace {

// A range is cleared by one sweep once the bins written in it are this share of it: a store
// per listed bin, found through the list, then costs about what a sweep of the range does.
constexpr std::uint64_t kSweepShare = 4;

}  // namespace

void HistPool::Written::clear(std::span<GradStats> cells, std::uint32_t lo, std::uint32_t hi) const {
  TERVANE_CHECK(lo <= hi && hi <= cells.size(), "cleared range beyond the histogram");
  switch (state) {
    case State::Clean:
      return;
    case State::Some: {
      const auto a = std::lower_bound(bins.begin(), bins.end(), lo);
      const auto b = std::lower_bound(a, bins.end(), hi);
      // Where the list holds much of the range, one sweep over it beats a store per entry.
      if (static_cast<std::uint64_t>(b - a) * kSweepShare >= hi - lo) {
        std::memset(static_cast<void*>(cells.data() + lo), 0, (hi - lo) * sizeof(GradStats));
        return;
      }
      for (auto it = a; it != b; ++it) cells[*it] = GradStats{};
      return;
    }
    case State::Any:
      if (hi > lo) std::memset(static_cast<void*>(cells.data() + lo), 0, (hi - lo) * sizeof(GradStats));
      return;
  }
}

HistPool::Buffer HistPool::take(std::size_t n) {
  if (n == 0) return Buffer{};
  {
    const std::lock_guard<std::mutex> lock(mu_);
    peak_ = std::max(peak_, ++out_);
    if (n == cells_) {
      for (std::vector<Buffer>& kept : kept_) {
        if (kept.empty()) continue;
        Buffer out = std::move(kept.back());
        kept.pop_back();
        return out;
      }
    }
  }
  return Buffer{std::vector<GradStats>(n), Written{}};
}

std::vector<GradStats> HistPool::take_clean(std::size_t n) {
  Buffer b = take(n);
  b.written.clear(b.cells, 0, static_cast<std::uint32_t>(b.cells.size()));
  return std::move(b.cells);
}

void HistPool::give(std::vector<GradStats> cells, std::optional<std::vector<std::uint32_t>> set) {
  if (cells.empty()) return;
  // A list past the buffer is not this buffer's: the buffer then counts as written anywhere.
  const bool listed = set.has_value() && (set->empty() || set->back() < cells.size());
  using State = Written::State;
  Buffer b{std::move(cells), Written{listed ? State::Some : State::Any,
                                     listed ? std::move(*set) : std::vector<std::uint32_t>{}}};
  if (listed && b.written.bins.empty()) b.written.state = State::Clean;
  const std::lock_guard<std::mutex> lock(mu_);
  TERVANE_CHECK(out_ > 0, "a histogram buffer given back while none is out");
  --out_;
  if (b.cells.size() != cells_) {
    // Another index (approx bins anew each round): the old buffers cannot serve it.
    for (std::vector<Buffer>& kept : kept_) kept.clear();
    cells_ = b.cells.size();
  }
  // Buffers that all came from take never pass this bound; one from elsewhere is freed
  // rather than kept for good.
  std::size_t kept = 0;
  for (const std::vector<Buffer>& k : kept_) kept += k.size();
  if (kept + out_ >= peak_) return;
  try {
    kept_[static_cast<std::size_t>(b.written.state)].push_back(std::move(b));
  } catch (...) {
    // A buffer the pool cannot hold is freed.
  }
}

std::size_t HistPool::out() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::size_t HistPool::kept_bytes() const {
  const std::lock_guard<std::mutex> lock(mu_);
  std::size_t bytes = 0;
  for (const std::vector<Buffer>& kept : kept_) {
    for (const Buffer& b : kept) {
      bytes += b.cells.capacity() * sizeof(GradStats) + b.written.bins.capacity() * sizeof(std::uint32_t);
    }
  }
  return bytes;
}

}  // namespace tervane::tree::builder::hist_tree
