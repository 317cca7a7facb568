#include "tree/builder/numeric_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "panic.h"
#include "simd/isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tervane::tree::builder {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Candidates the exact scan scores at a time: their sums and gains stay on the stack, and the
// gains are computed over them in one vectorizable loop.
constexpr std::size_t kBatch = 64;

// The certified scan's error bound. Under the fast-path conditions a candidate's side with
// gradient sum g and denominator D = hessian sum + lambda has the ideal term G = g * g / D, and
// both gains approximate S - pg, S = G_left + G_right, pg the parent gain. approx_gain rounds
// to f32 g (twice over, squared), D, g / D, the product, the sum and the difference: within 7
// roundings (2^-24 relative each) of S + |pg|. The exact gain rounds the weight w to f32,
// which moves the term 2 g w + D w * w only to second order (it is stationary at w = -g / D),
// then w * w, each term, their difference and the parent's subtraction: within 4 more. The
// two gains of a candidate thus differ by at most 11 * 2^-24 * (S + |pg|), and no candidate's
// S + |pg| exceeds m = |pg| + (pg + the largest approximate gain) by more than a few
// roundings. 2^-17 is 128 * 2^-24: over tenfold the first-order error, room for the rest.
// (Measured on random sums from 2^-90 to 2^40: at most 6 * 2^-24.)
constexpr double kApproxRelError = 0x1p-17;
// Results in f32's subnormal range are off by up to 2^-150 however small, which no relative
// bound covers: w * w on each side, scaled by its denominator (at most d, the scan's largest),
// and 8 other roundings; the rest are negligible (see kMinDenominator). (2 d + 1) * 2^-144 is
// 64 (2 d + 1) * 2^-150, above (2 d + 8) * 2^-150 for any d.
constexpr double kSubnormalError = 0x1p-144;
// Neither form may overflow f32 (3.4e38), or one gives inf where the other does not: the scan
// declines when d or m reaches 1e30. Below it every f32 value of both forms stays finite:
// f32(D) < 1e30, |g| = sqrt(G D) < 1e30 and, denominators being at least kMinDenominator,
// w * w = G / D < 1e33. Such sums do not come from real data; the exact scan takes them.
constexpr double kMaxMagnitude = 1e30;
// A side's hessian sum is above 0 and at least min_child_weight, so every denominator is at
// least lambda + min_child_weight. The fast path asks 0.001 of it: then f32(D) is a normal
// number (relative error 2^-24), rounding a subnormal gradient sum to f32 moves g * g / D by
// far less than 2^-150, and w * w stays finite for G < 1e30 (which needs only D > 3e-9). A
// round floor with a wide margin, that the usual lambda of 1 clears.
constexpr double kMinDenominator = 0.001;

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
  // Scores the batch's first m candidates and offers them in order, each with the missing
  // rows on the default_left side and the (kind, split bin) split_of(i) gives. False on a
  // NaN gain.
  const auto offer_batch = [&](std::size_t m, bool default_left, const auto& split_of) {
    exact_gains<kSign>(scorer, gl, hl, gr, hr, m, gains);
    for (std::size_t i = 0; i < m; ++i) {
      const float g = gains[i];
      if (std::isnan(g)) return false;
      if (g > best.gain && g != std::numeric_limits<float>::infinity()) {
        const auto [kind, split_bin] = split_of(i);
        best.take(g, GradStats(gl[i], hl[i]), GradStats(gr[i], hr[i]), default_left, kind,
                  split_bin);
      }
    }
    return true;
  };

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
    const auto threshold = [&](std::size_t i) {
      return std::pair{ScanKind::Threshold, first_bin + b0 + i};
    };
    if (!offer_batch(m, false, threshold)) return {ScanOutcome::NonFiniteGain, {}};
  }

  // Missing rows left: right is the suffix.
  if (!has_missing_pass(dense, GradStats(run_g, run_h), ng, nh)) return best.result();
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
    // The last suffix holds every bin: only the missing rows are left.
    const auto split_of = [&](std::size_t i) {
      const std::size_t j = j0 + i;
      return j + 1 == n ? std::pair{ScanKind::MissingOnly, std::uint64_t{0}}
                        : std::pair{ScanKind::Threshold, first_bin + (n - 2 - j)};
    };
    if (!offer_batch(m, true, split_of)) return {ScanOutcome::NonFiniteGain, {}};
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

// What the approximate gains of a scan come to: the largest, and whether any is NaN or +inf.
struct ApproxSummary {
  float max = kNegInf;
  bool uncertain = false;
};

// approx_gain of candidates [from, m): the grown side (g[c], h[c]) against the node's rest.
ApproxSummary approx_tail(const double* g, const double* h, std::size_t from, std::size_t m,
                          double ng, double nh, double lambda, double mcw, float pg, float* out,
                          ApproxSummary sum) {
  for (std::size_t c = from; c < m; ++c) {
    const float v = approx_gain(g[c], h[c], ng - g[c], nh - h[c], lambda, mcw, pg);
    out[c] = v;
    sum.uncertain |= std::isnan(v) | (v == std::numeric_limits<float>::infinity());
    if (v > sum.max) sum.max = v;
  }
  return sum;
}

#if defined(__x86_64__)
// Four candidates' f32 operands of approx_gain and their admissibility as a lane mask.
struct ApproxLanes {
  __m128 a, b, da, db, ok;
};

__attribute__((target("avx2"), always_inline)) inline ApproxLanes approx_lanes(
    const double* g, const double* h, __m256d vng, __m256d vnh, __m256d vlambda, __m256d vmcw,
    bool by_mcw) {
  const __m256d gl = _mm256_loadu_pd(g);
  const __m256d hl = _mm256_loadu_pd(h);
  const __m256d gr = _mm256_sub_pd(vng, gl);
  const __m256d hr = _mm256_sub_pd(vnh, hl);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d okd =
      by_mcw ? _mm256_and_pd(_mm256_cmp_pd(hl, vmcw, _CMP_GE_OQ), _mm256_cmp_pd(hr, vmcw, _CMP_GE_OQ))
             : _mm256_and_pd(_mm256_cmp_pd(hl, zero, _CMP_GT_OQ), _mm256_cmp_pd(hr, zero, _CMP_GT_OQ));
  // The low 32 bits of each all-ones or all-zeros 64-bit lane.
  const __m256i idx = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  return ApproxLanes{
      _mm256_cvtpd_ps(gl), _mm256_cvtpd_ps(gr), _mm256_cvtpd_ps(_mm256_add_pd(vlambda, hl)),
      _mm256_cvtpd_ps(_mm256_add_pd(vlambda, hr)),
      _mm_castsi128_ps(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(okd), idx)))};
}

// approx_tail eight candidates at a time: the same operations lane by lane, so the same bits.
// The largest gain is taken with maxps, which may differ only when a NaN is among the gains,
// and then the summary is uncertain anyway.
__attribute__((target("avx2"))) ApproxSummary approx_avx2(const double* g, const double* h,
                                                            std::size_t m, double ng, double nh,
                                                            double lambda, double mcw, float pg,
                                                            float* out) {
  const __m256d vng = _mm256_set1_pd(ng);
  const __m256d vnh = _mm256_set1_pd(nh);
  const __m256d vlambda = _mm256_set1_pd(lambda);
  const __m256d vmcw = _mm256_set1_pd(mcw);
  const __m256 vpg = _mm256_set1_ps(pg);
  const __m256 neg_inf = _mm256_set1_ps(kNegInf);
  const __m256 pos_inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const bool by_mcw = mcw > 0.0;
  __m256 vmax = neg_inf;
  __m256 bad = _mm256_setzero_ps();
  std::size_t c = 0;
  for (; c + 8 <= m; c += 8) {
    const ApproxLanes l0 = approx_lanes(g + c, h + c, vng, vnh, vlambda, vmcw, by_mcw);
    const ApproxLanes l1 = approx_lanes(g + c + 4, h + c + 4, vng, vnh, vlambda, vmcw, by_mcw);
    const __m128 a0 = l0.a, b0 = l0.b, da0 = l0.da, db0 = l0.db, ok0 = l0.ok;
    const __m128 a1 = l1.a, b1 = l1.b, da1 = l1.da, db1 = l1.db, ok1 = l1.ok;
    const __m256 a = _mm256_set_m128(a1, a0);
    const __m256 b = _mm256_set_m128(b1, b0);
    const __m256 da = _mm256_set_m128(da1, da0);
    const __m256 db = _mm256_set_m128(db1, db0);
    const __m256 ok = _mm256_set_m128(ok1, ok0);
    const __m256 v = _mm256_sub_ps(
        _mm256_add_ps(_mm256_mul_ps(a, _mm256_div_ps(a, da)), _mm256_mul_ps(b, _mm256_div_ps(b, db))), vpg);
    const __m256 r = _mm256_blendv_ps(neg_inf, v, ok);
    _mm256_storeu_ps(out + c, r);
    bad = _mm256_or_ps(bad, _mm256_or_ps(_mm256_cmp_ps(r, r, _CMP_UNORD_Q), _mm256_cmp_ps(r, pos_inf, _CMP_EQ_OQ)));
    vmax = _mm256_max_ps(vmax, r);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  ApproxSummary sum;
  for (const float v : lanes) sum.max = std::max(sum.max, v);
  sum.uncertain = _mm256_movemask_ps(bad) != 0;
  return approx_tail(g, h, c, m, ng, nh, lambda, mcw, pg, out, sum);
}
#endif

// The candidates c of [0, m) with gains[c] >= t32, ascending, into out; returns their count.
std::size_t candidates_above_tail(const float* gains, std::size_t from, std::size_t m, float t32,
                                  std::uint16_t* out, std::size_t count) {
  for (std::size_t c = from; c < m; ++c) {
    out[count] = static_cast<std::uint16_t>(c);
    count += gains[c] >= t32;
  }
  return count;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t candidates_above_avx2(const float* gains, std::size_t m,
                                                                   float t32, std::uint16_t* out) {
  const __m256 t = _mm256_set1_ps(t32);
  std::size_t count = 0;
  std::size_t c = 0;
  for (; c + 8 <= m; c += 8) {
    unsigned bits = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(gains + c), t, _CMP_GE_OQ)));
    while (bits != 0) {
      out[count++] = static_cast<std::uint16_t>(c + static_cast<std::size_t>(__builtin_ctz(bits)));
      bits &= bits - 1;
    }
  }
  return candidates_above_tail(gains, c, m, t32, out, count);
}
#endif

std::size_t candidates_above(const float* gains, std::size_t m, float t32, std::uint16_t* out) {
#if defined(__x86_64__)
  static const bool avx2 = simd::supports(simd::Isa::Avx2Fma);
  if (avx2) return candidates_above_avx2(gains, m, t32, out);
#endif
  return candidates_above_tail(gains, 0, m, t32, out, 0);
}

// The approximate gains of candidates [0, m) into out.
ApproxSummary approx_gains(const double* g, const double* h, std::size_t m, double ng, double nh,
                           double lambda, double mcw, float pg, float* out) {
#if defined(__x86_64__)
  static const bool avx2 = simd::supports(simd::Isa::Avx2Fma);
  if (avx2) return approx_avx2(g, h, m, ng, nh, lambda, mcw, pg, out);
#endif
  return approx_tail(g, h, 0, m, ng, nh, lambda, mcw, pg, out, ApproxSummary{});
}

bool is_empty(const GradStats& bin) { return is_empty_cell(bin); }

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
         c.alpha == 0.0 && c.max_delta_step == 0.0 &&
         c.lambda + c.min_child_weight >= kMinDenominator && std::isfinite(scorer.parent_gain);
}

ScanResult NumericInput::scan(ScanScratch& scratch) const {
  if (fast_path_applies()) return scan_filled(scratch, fill_prefix(bins, scratch));
  return scan_batched(bins, first_bin, dense, scorer, node_sum.grad, node_sum.hess);
}


namespace {

// Bins tested for emptiness at once: four 16-byte cells, one 64-byte cache line's worth,
// with one chain of ORs.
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
    scratch.grad[filled] = totals.sum.grad;
    scratch.hess[filled] = totals.sum.hess;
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

BinTotals fill_prefix_live(std::span<const GradStats> bins, std::span<const std::uint32_t> live,
                           std::uint64_t first_bin, ScanScratch& scratch) {
  TERVANE_CHECK(bins.size() <= kFastPathMaxBins, "scan scratch too short for the feature");
  TERVANE_CHECK(live.empty() || (live.front() >= first_bin && live.back() - first_bin < bins.size()),
                "live bins outside the feature");
  PrefixFill f{bins, scratch, {}};
  for (const std::uint32_t b : live) f.add(static_cast<std::size_t>(b - first_bin));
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

namespace {

// The candidates of the pass with the missing rows left, after the forward ones in scratch:
// suffix sums at the non-empty bins only, last bin first. Adding an empty bin changes no sum,
// so they equal the sums over every bin. Returns the count of both passes' candidates.
std::size_t append_suffixes(std::span<const GradStats> bins, ScanScratch& scratch,
                            std::size_t forward) {
  std::size_t total = forward;
  GradStats suffix;
  for (std::size_t c = forward; c-- > 0;) {
    const std::size_t k = scratch.at[c];
    suffix += bins[k];
    scratch.grad[total] = suffix.grad;
    scratch.hess[total] = suffix.hess;
    scratch.at[total++] = static_cast<std::uint16_t>(k);
  }
  return total;
}

// Range of the candidates' grown-side hessians, for the error bound: every candidate's, the
// skipped ones repeating a scored one or, before the first non-empty bin, zero.
struct HessRange {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();

  void widen(const ScanScratch& scratch, std::size_t lo, std::size_t hi, bool leading_empty) {
    if (leading_empty) {
      min = std::min(min, 0.0);
      max = std::max(max, 0.0);
    }
    for (std::size_t c = lo; c < hi; ++c) {
      const double h = scratch.hess[c];
      if (std::isnan(h)) continue;
      min = std::min(min, h);
      max = std::max(max, h);
    }
  }
};

HessRange grown_hess_range(std::span<const GradStats> bins, const ScanScratch& scratch,
                           const BinTotals& totals, std::size_t forward, std::size_t total,
                           bool backward) {
  const std::size_t n = bins.size();
  HessRange r;
  if (totals.hess_non_negative) {
    // Prefix hessians rise from the first candidate's to the total.
    r.min = is_empty(bins[0]) ? 0.0 : scratch.hess[0];
    r.max = totals.sum.hess;
  } else {
    r.widen(scratch, 0, forward, forward == 0 || scratch.at[0] != 0);
  }
  if (!backward) return r;
  if (totals.hess_non_negative) {
    // The first suffix holds the last bin alone; the last one every bin.
    r.min = std::min(r.min, is_empty(bins[n - 1]) ? 0.0 : bins[n - 1].hess);
    r.max = std::max(r.max, forward == 0 ? 0.0 : scratch.hess[total - 1]);
  } else {
    r.widen(scratch, forward, total, total == forward || scratch.at[forward] != n - 1);
  }
  return r;
}

// The least approximate gain the exact winner can have, g_max the largest: the winner's
// approximate gain is within the bound of its exact gain, which is at least that of the
// approximate leader, itself within the bound of g_max. Nothing when the bound does not hold.
std::optional<double> near_threshold(float g_max, float pg, const HessRange& grown, double nh,
                                     double lambda) {
  // The largest denominator of any side: the grown side's, or the rest of the node's.
  const double d = std::max(grown.max, nh - grown.min) + lambda;
  if (d >= kMaxMagnitude) return std::nullopt;
  const double pgd = static_cast<double>(pg);
  const double m = std::max(std::abs(pgd) + (pgd + static_cast<double>(g_max)), 0.0);
  if (m >= kMaxMagnitude || std::isnan(d)) return std::nullopt;
  const double bound = m * kApproxRelError + (2.0 * d + 1.0) * kSubnormalError;
  return static_cast<double>(g_max) - 2.0 * bound;
}

// The exact winner among the candidates whose approximate gain is at least t, in visiting
// order: the forward pass first.
ScanResult exact_winner(const ScanScratch& scratch, std::size_t forward, std::size_t total,
                        double t, std::uint64_t first_bin, const SplitScorer& scorer, double ng,
                        double nh) {
  std::array<std::uint16_t, kScanScratchLen> near;
  const std::size_t n_near =
      candidates_above(scratch.gains.data(), total, f32_at_most(t), near.data());
  Winner best;
  for (std::size_t i = 0; i < n_near; ++i) {
    const std::size_t c = near[i];
    if (!(static_cast<double>(scratch.gains[c]) >= t)) continue;
    const bool missing_left = c >= forward;
    const std::size_t k = scratch.at[c];
    const GradStats grown(scratch.grad[c], scratch.hess[c]);
    const GradStats rest(ng - scratch.grad[c], nh - scratch.hess[c]);
    const GradStats& left = missing_left ? rest : grown;
    const GradStats& right = missing_left ? grown : rest;
    const auto exact = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!exact) continue;
    const float g = exact->gain;
    if (std::isnan(g)) return {ScanOutcome::NonFiniteGain, {}};
    if (g > best.gain && g != std::numeric_limits<float>::infinity()) {
      if (!missing_left) {
        best.take(g, left, right, false, ScanKind::Threshold, first_bin + k);
      } else if (k == 0) {
        // Every present value goes right: only the missing rows are left.
        best.take(g, left, right, true, ScanKind::MissingOnly, 0);
      } else {
        best.take(g, left, right, true, ScanKind::Threshold, first_bin + k - 1);
      }
    }
  }
  return best.result();
}

}  // namespace

ScanResult scan_certified(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                          const SplitScorer& scorer, ScanScratch& scratch, const BinTotals& totals,
                          double ng, double nh) {
  const std::size_t n = bins.size();
  TERVANE_CHECK(2 * n <= scratch.grad.size() && 2 * n <= scratch.gains.size(),
                "scan scratch too short for the feature");
  if (n == 0) return {ScanOutcome::NoSplit, {}};
  const double lambda = scorer.constants.lambda;
  const float pg = scorer.parent_gain;

  // A candidate whose added bin is empty repeats the previous candidate's sums and gain (or,
  // before any non-empty bin, has an empty side), and of equal gains the first wins: only
  // candidates after a non-empty bin are scored. Small nodes leave most bins empty. Slot c
  // holds candidate at[c]'s grown side: fill_prefix wrote the prefixes, the suffixes follow.
  const std::size_t forward = totals.filled;
  const bool backward = has_missing_pass(dense, totals.sum, ng, nh);
  const std::size_t total = backward ? append_suffixes(bins, scratch, forward) : forward;
  const HessRange grown = grown_hess_range(bins, scratch, totals, forward, total, backward);
  const ApproxSummary summary =
      approx_gains(scratch.grad.data(), scratch.hess.data(), total, ng, nh, lambda,
                   scorer.constants.min_child_weight, pg, scratch.gains.data());
  if (summary.uncertain) return {ScanOutcome::Declined, {}};
  if (summary.max == kNegInf) return {ScanOutcome::NoSplit, {}};
  const std::optional<double> t = near_threshold(summary.max, pg, grown, nh, lambda);
  if (!t) return {ScanOutcome::Declined, {}};
  return exact_winner(scratch, forward, total, *t, first_bin, scorer, ng, nh);
}

}  // namespace tervane::tree::builder
