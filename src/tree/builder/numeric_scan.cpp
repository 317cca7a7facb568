#include "tree/builder/numeric_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "panic.h"

namespace tervane::tree::builder {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBlock = 16;

struct ScratchCell {
  std::unique_ptr<ScanScratchPair> pair;
  bool borrowed = false;
};

thread_local ScratchCell SCAN_SCRATCH;

// Running winner of a scan: the first finite gain strictly above every earlier one.
struct Winner {
  float gain = kNegInf;
  bool found = false;
  NumericScan scan;

  void take(float g, const GradStats& left, const GradStats& right, bool default_left,
            ScanKind kind, std::uint64_t split_bin) {
    gain = g;
    found = true;
    scan = NumericScan{g, left, right, default_left, kind, split_bin};
  }
  ScanResult result() const {
    return found ? ScanResult{ScanOutcome::Found, scan} : ScanResult{ScanOutcome::NoSplit, {}};
  }
};

bool has_missing_pass(bool dense, const GradStats& totals, double node_grad, double node_hess) {
  return !dense && (totals.grad != node_grad || totals.hess != node_hess);
}

// Exact gains of m candidates with left sums (gl, hl) and right sums (gr, hr), bit for bit
// those of SplitScorer::loss_chg; an inadmissible candidate gets -inf. One body per
// monotone sign so the sign test folds away.
template <int kSign>
void exact_gains(const SplitScorer& s, const double* gl, const double* hl, const double* gr,
                 const double* hr, std::size_t m, float* out) {
  const SplitConstants c = s.constants;
  const Bounds b = s.bounds;
  const double mcw = c.min_child_weight;
  const float pg = s.parent_gain;
  for (std::size_t i = 0; i < m; ++i) {
    bool ok = (hr[i] >= mcw) & (hl[i] > 0.0) & (hr[i] > 0.0) & (hl[i] >= mcw);
    const float wl = child_weight(c, b, gl[i], hl[i]);
    const float wr = child_weight(c, b, gr[i], hr[i]);
    if constexpr (kSign > 0) ok = ok & (wl <= wr);
    if constexpr (kSign < 0) ok = ok & (wl >= wr);
    const float tl = child_term(c, gl[i], hl[i], wl);
    const float tr = child_term(c, gr[i], hr[i], wr);
    const float g = ((-tr) - tl) - pg;
    out[i] = ok ? g : kNegInf;
  }
}

template <int kSign>
ScanResult scan_batched_signed(std::span<const GradStats> bins, std::uint64_t first_bin,
                               bool dense, const SplitScorer& scorer, double ng, double nh) {
  const std::size_t n = bins.size();
  Winner best;
  double gl[kBatch], hl[kBatch], gr[kBatch], hr[kBatch];
  float gains[kBatch];

  // Missing rows right: left is the prefix.
  double run_g = 0.0, run_h = 0.0;
  for (std::size_t b0 = 0; b0 < n; b0 += kBatch) {
    const std::size_t m = std::min(kBatch, n - b0);
    for (std::size_t i = 0; i < m; ++i) {
      run_g += bins[b0 + i].grad;
      run_h += bins[b0 + i].hess;
      gl[i] = run_g;
      hl[i] = run_h;
      gr[i] = ng - run_g;
      hr[i] = nh - run_h;
    }
    exact_gains<kSign>(scorer, gl, hl, gr, hr, m, gains);
    for (std::size_t i = 0; i < m; ++i) {
      const float g = gains[i];
      if (std::isnan(g)) return {ScanOutcome::NonFiniteGain, {}};
      if (g > best.gain && g != std::numeric_limits<float>::infinity()) {
        best.take(g, GradStats(gl[i], hl[i]), GradStats(gr[i], hr[i]), false,
                  ScanKind::Threshold, first_bin + b0 + i);
      }
    }
  }

  // Missing rows left: right is the suffix.
  if (has_missing_pass(dense, GradStats(run_g, run_h), ng, nh)) {
    double suf_g = 0.0, suf_h = 0.0;
    for (std::size_t j0 = 0; j0 < n; j0 += kBatch) {
      const std::size_t m = std::min(kBatch, n - j0);
      for (std::size_t i = 0; i < m; ++i) {
        const GradStats& bin = bins[n - 1 - (j0 + i)];
        suf_g += bin.grad;
        suf_h += bin.hess;
        gr[i] = suf_g;
        hr[i] = suf_h;
        gl[i] = ng - suf_g;
        hl[i] = nh - suf_h;
      }
      exact_gains<kSign>(scorer, gl, hl, gr, hr, m, gains);
      for (std::size_t i = 0; i < m; ++i) {
        const float g = gains[i];
        if (std::isnan(g)) return {ScanOutcome::NonFiniteGain, {}};
        if (g > best.gain && g != std::numeric_limits<float>::infinity()) {
          const std::size_t j = j0 + i;
          const bool last = j + 1 == n;
          best.take(g, GradStats(gl[i], hl[i]), GradStats(gr[i], hr[i]), true,
                    last ? ScanKind::MissingOnly : ScanKind::Threshold,
                    last ? 0 : first_bin + (n - 2 - j));
        }
      }
    }
  }
  return best.result();
}

// Cheap f32 gain of one candidate: a*a/(lambda + H) per side, minus the parent gain.
inline float approx_gain(double g_first, double h_first, double g_second, double h_second,
                         double lambda, double mcw, float pg) {
  const bool ok = mcw > 0.0 ? (h_first >= mcw) & (h_second >= mcw)
                            : (h_first > 0.0) & (h_second > 0.0);
  const float a = static_cast<float>(g_first);
  const float b = static_cast<float>(g_second);
  const float g = a * (a / static_cast<float>(lambda + h_first)) +
                  b * (b / static_cast<float>(lambda + h_second)) - pg;
  return ok ? g : kNegInf;
}

// Both sums zero of either sign, tested on the bits: no compare chain in the hot loop.
bool is_empty(const GradStats& bin) {
  return ((std::bit_cast<std::uint64_t>(bin.grad) | std::bit_cast<std::uint64_t>(bin.hess)) << 1) == 0;
}

// The largest f32 not above x.
float f32_at_most(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace

ScanScratchLease::ScanScratchLease() {
  ScratchCell& cell = SCAN_SCRATCH;
  if (cell.borrowed) {
    fresh_ = std::make_unique<ScanScratchPair>();
    pair_ = fresh_.get();
    return;
  }
  if (!cell.pair) cell.pair = std::make_unique<ScanScratchPair>();
  cell.borrowed = true;
  pair_ = cell.pair.get();
}

ScanScratchLease::~ScanScratchLease() {
  if (!fresh_) SCAN_SCRATCH.borrowed = false;
}

bool NumericInput::fast_path_applies() const noexcept {
  const SplitConstants& c = scorer.constants;
  return bins.size() <= kFastPathMaxBins && scorer.monotone == 0 && scorer.bounds.is_unbounded() &&
         c.alpha == 0.0 && c.max_delta_step == 0.0 && c.lambda + c.min_child_weight >= 0.001 &&
         std::isfinite(scorer.parent_gain);
}

ScanResult NumericInput::scan(ScanScratch& scratch) const {
  if (fast_path_applies()) {
    const BinTotals totals = fill_prefix(bins, scratch);
    const ScanResult fast = scan_filtered_rest(bins, first_bin, dense, scorer, scratch, totals,
                                               node_sum.grad, node_sum.hess);
    if (fast.outcome != ScanOutcome::Declined) return fast;
  }
  return scan_batched(bins, first_bin, dense, scorer, node_sum.grad, node_sum.hess);
}

namespace {

constexpr std::size_t kGroup = 4;

// Zero when bins [k, k + 4) are all empty.
std::uint64_t group_bits(const GradStats* b) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < kGroup; ++i) {
    x |= std::bit_cast<std::uint64_t>(b[i].grad) | std::bit_cast<std::uint64_t>(b[i].hess);
  }
  return x << 1;
}

// Running sums over one feature's bins. Adding an empty bin (zeros of either sign) leaves a
// sum that started at +0 unchanged, so whole groups of empty bins are skipped.
struct PrefixFill {
  std::span<const GradStats> bins;
  ScanScratch& scratch;
  BinTotals totals;
  std::size_t filled = 0;

  void add(std::size_t k) {
    const GradStats& b = bins[k];
    totals.sum += b;
    totals.hess_non_negative &= b.hess >= 0.0;
    scratch.prefix[k] = totals.sum;
    scratch.at[filled] = static_cast<std::uint16_t>(k);
    filled += !is_empty(b);
  }
  void add_group(std::size_t k) {
    for (std::size_t i = k; i < k + kGroup; ++i) add(i);
  }
  BinTotals finish() {
    totals.filled = filled;
    return totals;
  }
};

}  // namespace

BinTotals fill_prefix(std::span<const GradStats> bins, ScanScratch& scratch) {
  TERVANE_CHECK(bins.size() <= kFastPathMaxBins, "scan scratch too short for the feature");
  PrefixFill f{bins, scratch, {}};
  const std::size_t whole = bins.size() / kGroup * kGroup;
  for (std::size_t k = 0; k < whole; k += kGroup) {
    if (group_bits(bins.data() + k) != 0) f.add_group(k);
  }
  for (std::size_t k = whole; k < bins.size(); ++k) f.add(k);
  return f.finish();
}

std::pair<BinTotals, BinTotals> fill_prefix_pair(std::span<const GradStats> a, ScanScratch& sa,
                                                 std::span<const GradStats> b, ScanScratch& sb) {
  TERVANE_CHECK(a.size() <= kFastPathMaxBins && b.size() <= kFastPathMaxBins,
                "scan scratch too short for the feature");
  PrefixFill fa{a, sa, {}};
  PrefixFill fb{b, sb, {}};
  // Both features a group at a time, two independent chains of additions.
  const std::size_t common = std::min(a.size(), b.size()) / kGroup * kGroup;
  for (std::size_t k = 0; k < common; k += kGroup) {
    const bool busy_a = group_bits(a.data() + k) != 0;
    const bool busy_b = group_bits(b.data() + k) != 0;
    if (busy_a && busy_b) {
      for (std::size_t i = k; i < k + kGroup; ++i) {
        fa.add(i);
        fb.add(i);
      }
    } else if (busy_a) {
      fa.add_group(k);
    } else if (busy_b) {
      fb.add_group(k);
    }
  }
  for (std::size_t k = common; k < a.size(); ++k) fa.add(k);
  for (std::size_t k = common; k < b.size(); ++k) fb.add(k);
  return {fa.finish(), fb.finish()};
}

ScanResult scan_batched(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                        const SplitScorer& scorer, double node_grad, double node_hess) {
  if (scorer.monotone > 0) {
    return scan_batched_signed<1>(bins, first_bin, dense, scorer, node_grad, node_hess);
  }
  if (scorer.monotone < 0) {
    return scan_batched_signed<-1>(bins, first_bin, dense, scorer, node_grad, node_hess);
  }
  return scan_batched_signed<0>(bins, first_bin, dense, scorer, node_grad, node_hess);
}

ScanResult scan_filtered_rest(std::span<const GradStats> bins, std::uint64_t first_bin,
                              bool dense, const SplitScorer& scorer, ScanScratch& scratch,
                              const BinTotals& totals, double ng, double nh) {
  const std::size_t n = bins.size();
  TERVANE_CHECK(2 * n <= scratch.prefix.size() && 2 * n <= scratch.gains.size(),
                "scan scratch too short for the feature");
  if (n == 0) return {ScanOutcome::NoSplit, {}};
  const double lambda = scorer.constants.lambda;
  const double mcw = scorer.constants.min_child_weight;
  const float pg = scorer.parent_gain;
  GradStats* p = scratch.prefix.data();
  float* approx = scratch.gains.data();

  // A candidate whose added bin is empty repeats the previous candidate's sums and gain (or,
  // before any non-empty bin, has an empty side), and of equal gains the first wins: only
  // candidates after a non-empty bin are scored. Small nodes leave most bins empty. at[c] is
  // the candidate index (prefix, then suffix) of scored slot c; fill_prefix listed the
  // prefix ones.
  std::uint16_t* at = scratch.at.data();
  std::size_t total = totals.filled;
  const std::size_t forward = total;

  // Range of the child hessians, for the error bound: every candidate's, the skipped ones
  // repeating a scored one or, before the first non-empty bin, zero.
  double h_min = std::numeric_limits<double>::infinity();
  double h_max = -h_min;
  const auto widen = [&](std::size_t lo, std::size_t hi, bool leading_empty) {
    if (leading_empty) {
      h_min = std::min(h_min, 0.0);
      h_max = std::max(h_max, 0.0);
    }
    for (std::size_t c = lo; c < hi; ++c) {
      const double h = p[at[c]].hess;
      if (std::isnan(h)) continue;
      h_min = std::min(h_min, h);
      h_max = std::max(h_max, h);
    }
  };
  if (totals.hess_non_negative) {
    // Prefix hessians rise from the first candidate's to the total.
    h_min = is_empty(bins[0]) ? 0.0 : p[0].hess;
    h_max = totals.sum.hess;
  } else {
    widen(0, forward, forward == 0 || at[0] != 0);
  }
  const bool backward = has_missing_pass(dense, totals.sum, ng, nh);
  if (backward) {
    GradStats suffix;
    for (std::size_t j = 0; j < n; ++j) {
      suffix += bins[n - 1 - j];
      p[n + j] = suffix;
      at[total] = static_cast<std::uint16_t>(n + j);
      total += !is_empty(bins[n - 1 - j]);
    }
    if (totals.hess_non_negative) {
      h_min = std::min(h_min, p[n].hess);
      h_max = std::max(h_max, p[2 * n - 1].hess);
    } else {
      widen(forward, total, total == forward || at[forward] != n);
    }
  }
  for (std::size_t c = 0; c < total; ++c) {
    const GradStats& s = p[at[c]];
    approx[c] = approx_gain(s.grad, s.hess, ng - s.grad, nh - s.hess, lambda, mcw, pg);
  }

  float g_max = kNegInf;
  bool uncertain = false;
  for (std::size_t i = 0; i < total; ++i) {
    const float g = approx[i];
    uncertain |= std::isnan(g) | (g == std::numeric_limits<float>::infinity());
    if (g > g_max) g_max = g;
  }
  if (uncertain) return {ScanOutcome::Declined, {}};
  if (g_max == kNegInf) return {ScanOutcome::NoSplit, {}};

  const double d = std::max(h_max, nh - h_min) + lambda;
  if (d >= 1e30) return {ScanOutcome::Declined, {}};
  const double pgd = static_cast<double>(pg);
  const double m = std::max(std::abs(pgd) + (pgd + static_cast<double>(g_max)), 0.0);
  if (m >= 1e30 || std::isnan(d)) return {ScanOutcome::Declined, {}};
  const double bound = m * 0x1p-17 + (2.0 * d + 1.0) * 0x1p-144;
  const double t = static_cast<double>(g_max) - 2.0 * bound;
  const float t32 = f32_at_most(t);

  Winner best;
  // Visits candidates [lo, hi) of one pass; false when an exact gain is NaN.
  const auto visit = [&](std::size_t lo, std::size_t hi, bool missing_left) {
    for (std::size_t b0 = lo; b0 < hi; b0 += kBlock) {
      const std::size_t b1 = std::min(hi, b0 + kBlock);
      bool any = false;
      for (std::size_t c = b0; c < b1; ++c) any |= approx[c] >= t32;
      if (!any) continue;
      for (std::size_t c = b0; c < b1; ++c) {
        if (!(approx[c] >= t32 && static_cast<double>(approx[c]) >= t)) continue;
        const std::size_t i = at[c];
        const GradStats& s = p[i];
        GradStats left, right;
        if (missing_left) {
          right = s;
          left = GradStats(ng - s.grad, nh - s.hess);
        } else {
          left = s;
          right = GradStats(ng - s.grad, nh - s.hess);
        }
        const auto exact = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
        if (!exact) continue;
        const float g = exact->gain;
        if (std::isnan(g)) return false;
        if (g > best.gain && g != std::numeric_limits<float>::infinity()) {
          if (!missing_left) {
            best.take(g, left, right, false, ScanKind::Threshold, first_bin + i);
          } else {
            const std::size_t j = i - n;
            const bool last = j + 1 == n;
            best.take(g, left, right, true, last ? ScanKind::MissingOnly : ScanKind::Threshold,
                      last ? 0 : first_bin + (n - 2 - j));
          }
        }
      }
    }
    return true;
  };
  if (!visit(0, forward, false)) return {ScanOutcome::NonFiniteGain, {}};
  if (backward && !visit(forward, total, true)) return {ScanOutcome::NonFiniteGain, {}};
  return best.result();
}

}  // namespace tervane::tree::builder
