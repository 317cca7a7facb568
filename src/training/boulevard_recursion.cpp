/*
 * Keeps the Boulevard recursion's per-slot f64 sums of training-row outputs and builds the offsets
 * each round fits against. The constructor sizes one zeroed sum per slot; step, in the header,
 * gets offsets from dropout_offset or leave_one_out before calling its body and folds the outputs
 * in with add afterwards. dropout_offset reads slot 0's total and, under dropout, the stored
 * per-round outputs, while leave_one_out reads the other slots' sums. Every offset passes through
 * clamp, and boulevard_factor gives the scale for the finished sums.
 */
#include "training/boulevard_recursion.h"

#include <algorithm>
#include <cmath>

#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::training::boulevard {
namespace {

// Multiplied by the round count and xored into the seed, so each round gets its own stream.
constexpr std::uint64_t kRoundConstant = 0x9e3779b9;
constexpr std::size_t kOffsetChunk = 4096;

}  // namespace

Recursion::Recursion(RecursionSettings settings, std::uint64_t n_rows)
    : settings_(settings), n_rows_(n_rows) {
  TERVANE_CHECK(settings_.parallel_trees >= 1, "Boulevard recursion without tree slots");
  TERVANE_CHECK(!settings_.truncation || *settings_.truncation >= 0.0,
                "Boulevard recursion with a negative or NaN truncation");
  // One sum per slot, n_rows zeros each.
  sums_.assign(settings_.parallel_trees, std::vector<double>(n_rows, 0.0));
}

double Recursion::clamp(double x) const {
  if (!settings_.truncation) return x;
  const double t = *settings_.truncation;
  // With truncation 2, 3.5 becomes 2 and -0.7 stays -0.7.
  return std::min(std::max(x, -t), t);  // NaN stays NaN
}

Rng Recursion::round_rng() const {
  // rounds_ is the round being drawn, so round 0 is seeded with seed ^ seed_tag alone.
  return Rng(settings_.seed ^ settings_.seed_tag ^ (rounds_ * kRoundConstant));
}

void Recursion::add(std::uint64_t slot, std::span<const float> out) {
  TERVANE_CHECK(slot < sums_.size(), "Boulevard recursion: tree slot past the sums");
  std::vector<double>& s = sums_[slot];
  // A short output leaves the later rows unchanged, and entries past the sum's length are ignored.
  const std::uint64_t len = std::min<std::uint64_t>(s.size(), out.size());
  parallel::parallel_for(0, len, kOffsetChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) s[i] += static_cast<double>(out[i]);
  });
}

std::vector<double> Recursion::dropout_offset(Rng& rng) const {
  const std::uint64_t t = rounds_;
  std::vector<double> offset(n_rows_, 0.0);
  // Round 0 fits against a zero offset and draws nothing from rng.
  if (t == 0) return offset;
  // For example, learning rate 0.3 at round 3 gives scale 0.1.
  const double scale = settings_.learning_rate / static_cast<double>(t);
  const std::vector<double>& total = sums_.at(0);
  // With no dropout the offset is the scaled total, and rng is not drawn from.
  if (settings_.dropout == 0.0) {
    parallel::parallel_for(0, n_rows_, kOffsetChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) offset[i] = clamp(scale * total[i]);
    });
    return offset;
  }
  // Sum whichever of the kept and dropped groups is smaller.
  std::vector<bool> kept(t);
  std::uint64_t h = 0;
  for (std::uint64_t r = 0; r < t; ++r) {
    // Uniform in [0, 1) from the top 53 bits; a round is kept when u >= dropout, so with
    // probability 1 - dropout.
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
    kept[r] = u >= settings_.dropout;
    h += kept[r];
  }
  // Sums the kept rounds when they are at most half, else sums the dropped ones and subtracts from
  // the total. With t = 10 and 8 kept, 2 outputs are summed.
  const bool sum_kept = h <= t - h;
  std::vector<const float*> chosen;
  const std::uint64_t stored = std::min<std::uint64_t>(t, stored_.size());
  for (std::uint64_t r = 0; r < stored; ++r) {
    if (kept[r] == sum_kept) {
      TERVANE_CHECK(stored_[r].size() >= n_rows_, "Boulevard recursion: short stored output");
      chosen.push_back(stored_[r].data());
    }
  }
  parallel::parallel_for(0, n_rows_, kOffsetChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // -0.0 is the exact additive identity, so a single chosen output passes through unchanged.
      double s = -0.0;
      for (const float* o : chosen) s += static_cast<double>(o[i]);
      if (!sum_kept) s = total[i] - s;
      offset[i] = clamp(scale * s);
    }
  });
  return offset;
}

Offsets Recursion::leave_one_out() const {
  const std::uint64_t k = settings_.parallel_trees;
  // step calls this only for rounds after the first, so rounds_ is at least 1.
  const double inv = 1.0 / static_cast<double>(rounds_);
  Offsets offsets(k, std::vector<double>(n_rows_));
  parallel::parallel_for(0, n_rows_, kOffsetChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::uint64_t slot = 0; slot < k; ++slot) {
      for (std::size_t i = lo; i < hi; ++i) {
        double s = 0.0;
        // With K = 3, slot 1 gets (sums[0] + sums[2]) / T.
        for (std::uint64_t j = 0; j < k; ++j)
          if (j != slot) s += sums_[j][i];
        offsets[slot][i] = clamp(inv * s);
      }
    }
  });
  return offsets;
}

double boulevard_factor(double rate, std::uint64_t parallel_trees, std::uint64_t rounds) {
  // Zero rounds count as one. Rate 0.2 with one slot and T = 4 gives 1.2 / 4 = 0.3; with K = 2 it
  // gives 0.25.
  const double t = static_cast<double>(std::max<std::uint64_t>(rounds, 1));
  return parallel_trees > 1 ? 1.0 / t : (1.0 + rate) / t;
}

}  // namespace tervane::training::boulevard
