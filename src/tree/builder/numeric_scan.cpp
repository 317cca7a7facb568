#include "tree/builder/numeric_scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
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
// Eight candidates' f32 operands of approx_gain and their admissibility as a lane mask.
struct ApproxLanes {
  __m256 a, b, da, db, ok;
};

// The broadcast constants of a scan's approximate gains.
struct ApproxConstants {
  __m256d ng, nh, lambda, mcw;
};

// The f32 form of four doubles in the low half, four more in the high.
__attribute__((target("avx2"), always_inline)) inline __m256 to_f32(__m256d lo, __m256d hi) {
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// Whether both sides of four candidates may be scored, as all-ones or all-zeros lanes.
template <bool kByMcw>
__attribute__((target("avx2"), always_inline)) inline __m256d admissible(__m256d hl, __m256d hr,
                                                                         __m256d mcw) {
  if constexpr (kByMcw) {
    return _mm256_and_pd(_mm256_cmp_pd(hl, mcw, _CMP_GE_OQ), _mm256_cmp_pd(hr, mcw, _CMP_GE_OQ));
  }
  const __m256d zero = _mm256_setzero_pd();
  return _mm256_and_pd(_mm256_cmp_pd(hl, zero, _CMP_GT_OQ), _mm256_cmp_pd(hr, zero, _CMP_GT_OQ));
}

// An all-ones lane is a NaN of sign bit set and stays one as f32; all-zeros stays +0. So the
// mask converts like the operands, and blendv reads only the sign.
template <bool kByMcw>
__attribute__((target("avx2"), always_inline)) inline ApproxLanes approx_lanes(
    const double* g, const double* h, const ApproxConstants& k) {
  const __m256d gl0 = _mm256_loadu_pd(g), gl1 = _mm256_loadu_pd(g + 4);
  const __m256d hl0 = _mm256_loadu_pd(h), hl1 = _mm256_loadu_pd(h + 4);
  const __m256d hr0 = _mm256_sub_pd(k.nh, hl0), hr1 = _mm256_sub_pd(k.nh, hl1);
  return ApproxLanes{
      to_f32(gl0, gl1), to_f32(_mm256_sub_pd(k.ng, gl0), _mm256_sub_pd(k.ng, gl1)),
      to_f32(_mm256_add_pd(k.lambda, hl0), _mm256_add_pd(k.lambda, hl1)),
      to_f32(_mm256_add_pd(k.lambda, hr0), _mm256_add_pd(k.lambda, hr1)),
      to_f32(admissible<kByMcw>(hl0, hr0, k.mcw), admissible<kByMcw>(hl1, hr1, k.mcw))};
}

// approx_tail eight candidates at a time: the same operations lane by lane, so the same bits.
// The largest gain is taken with maxps, which may differ only when a NaN is among the gains,
// and then the summary is uncertain anyway.
template <bool kByMcw>
__attribute__((target("avx2"))) ApproxSummary approx_avx2(const double* g, const double* h,
                                                            std::size_t m, double ng, double nh,
                                                            double lambda, double mcw, float pg,
                                                            float* out) {
  const ApproxConstants k{_mm256_set1_pd(ng), _mm256_set1_pd(nh), _mm256_set1_pd(lambda),
                          _mm256_set1_pd(mcw)};
  const __m256 vpg = _mm256_set1_ps(pg);
  const __m256 neg_inf = _mm256_set1_ps(kNegInf);
  __m256 vmax = neg_inf;
  __m256 bad = _mm256_setzero_ps();
  std::size_t c = 0;
  for (; c + 8 <= m; c += 8) {
    const ApproxLanes l = approx_lanes<kByMcw>(g + c, h + c, k);
    const __m256 v = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(l.a, _mm256_div_ps(l.a, l.da)),
                                                 _mm256_mul_ps(l.b, _mm256_div_ps(l.b, l.db))),
                                   vpg);
    const __m256 r = _mm256_blendv_ps(neg_inf, v, l.ok);
    _mm256_storeu_ps(out + c, r);
    bad = _mm256_or_ps(bad, _mm256_cmp_ps(r, r, _CMP_UNORD_Q));
    vmax = _mm256_max_ps(vmax, r);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  ApproxSummary sum;
  for (const float v : lanes) sum.max = std::max(sum.max, v);
  // Without a NaN the largest gain is +inf exactly when some gain is.
  sum.uncertain = _mm256_movemask_ps(bad) != 0 || sum.max == std::numeric_limits<float>::infinity();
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
  if (avx2) {
    return mcw > 0.0 ? approx_avx2<true>(g, h, m, ng, nh, lambda, mcw, pg, out)
                     : approx_avx2<false>(g, h, m, ng, nh, lambda, mcw, pg, out);
  }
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
  if (fast_path_applies()) return scan_filled(scratch, fill_prefix(bins, scratch, !dense));
  return scan_batched(bins, first_bin, dense, scorer, node_sum.grad, node_sum.hess);
}


namespace {

// A fill runs in two passes: the non-empty bins are listed into scratch.at, then the listed
// bins are summed in order. Adding an empty bin (zeros of either sign) leaves a sum that
// started at +0 unchanged, so the sums equal those over every bin, and small nodes, whose
// bins are mostly empty, pay for their empty bins only in the cheap first pass.

// The first pass over bins [from, n), one bin at a time: the count listed so far, updated.
std::size_t list_filled_tail(const GradStats* bins, std::size_t from, std::size_t n,
                             std::uint16_t* at, std::size_t count) {
  for (std::size_t k = from; k < n; ++k) {
    at[count] = static_cast<std::uint16_t>(k);
    count += !is_empty(bins[k]);
  }
  return count;
}

#if defined(__x86_64__)
// Four bins' zero lanes (grad then hess, bin 0 in the low bits) to a pshufb control that
// gathers the 16-bit lanes of the non-empty bins, and their count.
struct CompressTable {
  std::array<std::array<std::uint8_t, 8>, 256> control{};
  std::array<std::uint8_t, 256> count{};
};

constexpr CompressTable make_compress_table() {
  CompressTable t;
  for (unsigned zero = 0; zero < 256; ++zero) {
    unsigned kept = 0;
    for (unsigned i = 0; i < 4; ++i) {
      if (((zero >> (2 * i)) & 3u) == 3u) continue;
      t.control[zero][2 * kept] = static_cast<std::uint8_t>(2 * i);
      t.control[zero][2 * kept + 1] = static_cast<std::uint8_t>(2 * i + 1);
      ++kept;
    }
    for (unsigned j = 2 * kept; j < 8; ++j) t.control[zero][j] = 0x80;
    t.count[zero] = static_cast<std::uint8_t>(kept);
  }
  return t;
}

constexpr CompressTable kCompress = make_compress_table();

// Lists the non-empty ones of the four bins from k, whose 16-bit indices `index` holds, at
// `count`: writes four lanes there, within the slots of bins k.. since count <= k.
__attribute__((target("avx2"), always_inline)) inline std::size_t list_four(
    const GradStats* bins, std::size_t k, __m128i index, std::uint16_t* at, std::size_t count) {
  const __m256d zero = _mm256_setzero_pd();
  const unsigned zeros =
      static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(&bins[k].grad), zero, _CMP_EQ_OQ))) |
      static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(&bins[k + 2].grad), zero, _CMP_EQ_OQ))) << 4;
  const __m128i control =
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.control[zeros].data()));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(at + count), _mm_shuffle_epi8(index, control));
  return count + kCompress.count[zeros];
}

// The first pass eight bins at a time, without a branch on their contents.
__attribute__((target("avx2"))) std::size_t list_filled_avx2(const GradStats* bins, std::size_t n,
                                                              std::uint16_t* at) {
  const __m128i step = _mm_set1_epi16(8);
  __m128i index = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t count = 0;
  const std::size_t whole = n / 8 * 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    count = list_four(bins, k, index, at, count);
    count = list_four(bins, k + 4, _mm_unpackhi_epi64(index, index), at, count);
    index = _mm_add_epi16(index, step);
  }
  return list_filled_tail(bins, whole, n, at, count);
}
#endif

std::size_t list_filled(std::span<const GradStats> bins, std::uint16_t* at) {
#if defined(__x86_64__)
  static const bool avx2 = simd::supports(simd::Isa::Avx2Fma);
  if (avx2) return list_filled_avx2(bins.data(), bins.size(), at);
#endif
  return list_filled_tail(bins.data(), 0, bins.size(), at, 0);
}

// A cell's grad and hess as one 16-byte vector: the second pass adds both with one
// instruction, lane by lane, so with the same results as two scalar additions.
using CellSum = double __attribute__((vector_size(16)));

CellSum load_cell(const GradStats& cell) {
  static_assert(sizeof(GradStats) == sizeof(CellSum) && offsetof(GradStats, hess) == sizeof(double));
  CellSum v;
  std::memcpy(&v, &cell, sizeof v);
  return v;
}

void store_sum(ScanScratch& scratch, std::size_t slot, CellSum sum) {
  scratch.grad[slot] = sum[0];
  scratch.hess[slot] = sum[1];
}

// The bin listed at slot c; kEvery: every bin is listed, bin c at slot c, and the list need
// not be read.
template <bool kEvery>
std::uint16_t listed_bin(const ScanScratch& scratch, std::size_t c) {
  return kEvery ? static_cast<std::uint16_t>(c) : scratch.at[c];
}

// Candidate i of the pass with the missing rows left, after the `count` forward ones: the sum
// of the listed bins from the last back to at[count - 1 - i], in slot count + i.
template <bool kEvery>
CellSum suffix_step(const GradStats* bins, ScanScratch& scratch, std::size_t count, std::size_t i,
                    CellSum suffix) {
  const std::uint16_t k = listed_bin<kEvery>(scratch, count - 1 - i);
  suffix += load_cell(bins[k]);
  store_sum(scratch, count + i, suffix);
  scratch.at[count + i] = k;
  return suffix;
}

// What the second pass carries: the prefix, the suffix when it sums those too, and the least
// cell lane by lane (empty bins' are zeros, of no account), exact while no NaN came.
struct ListSums {
  CellSum prefix{};
  CellSum suffix{};
  CellSum least{};
};

// The second pass at slot c of `count` listed bins: the prefix through bin at[c] and, when
// kSuffixes, suffix c. The two are independent chains of additions.
template <bool kSuffixes, bool kEvery>
void sum_step(const GradStats* bins, ScanScratch& scratch, std::size_t count, std::size_t c,
              ListSums& sums) {
  const CellSum cell = load_cell(bins[listed_bin<kEvery>(scratch, c)]);
  sums.prefix += cell;
  sums.least = sums.least < cell ? sums.least : cell;
  store_sum(scratch, c, sums.prefix);
  if constexpr (kSuffixes) sums.suffix = suffix_step<kEvery>(bins, scratch, count, c, sums.suffix);
}

// A feature's n bins with `count` of them listed in its scratch.
struct Listed {
  const GradStats* bins;
  std::size_t n;
  ScanScratch& scratch;
  std::size_t count;

  bool every() const { return count == n; }
};

// A NaN hessian, after which the least one means nothing, makes the prefix NaN; otherwise
// only +inf and -inf together do, and -inf is negative.
BinTotals totals_of(const Listed& f, const ListSums& sums, bool suffixed) {
  const bool hess_non_negative = sums.least[1] >= 0.0 && !std::isnan(sums.prefix[1]);
  return BinTotals{GradStats(sums.prefix[0], sums.prefix[1]), hess_non_negative, f.count,
                   suffixed};
}

template <bool kSuffixes, bool kEvery>
BinTotals sum_listed(const Listed& f) {
  ListSums sums;
  for (std::size_t c = 0; c < f.count; ++c) {
    sum_step<kSuffixes, kEvery>(f.bins, f.scratch, f.count, c, sums);
  }
  return totals_of(f, sums, kSuffixes);
}

// sum_listed of two features, a slot of each in turn while both have one.
template <bool kSuffixes, bool kEvery>
std::pair<BinTotals, BinTotals> sum_listed_pair(const Listed& a, const Listed& b) {
  ListSums sa, sb;
  const std::size_t common = std::min(a.count, b.count);
  for (std::size_t c = 0; c < common; ++c) {
    sum_step<kSuffixes, kEvery>(a.bins, a.scratch, a.count, c, sa);
    sum_step<kSuffixes, kEvery>(b.bins, b.scratch, b.count, c, sb);
  }
  for (std::size_t c = common; c < a.count; ++c) {
    sum_step<kSuffixes, kEvery>(a.bins, a.scratch, a.count, c, sa);
  }
  for (std::size_t c = common; c < b.count; ++c) {
    sum_step<kSuffixes, kEvery>(b.bins, b.scratch, b.count, c, sb);
  }
  return {totals_of(a, sa, kSuffixes), totals_of(b, sb, kSuffixes)};
}

template <bool kSuffixes>
BinTotals sum_one(const Listed& f) {
  return f.every() ? sum_listed<kSuffixes, true>(f) : sum_listed<kSuffixes, false>(f);
}

BinTotals sum_into(const Listed& f, bool suffixes) {
  return suffixes ? sum_one<true>(f) : sum_one<false>(f);
}

// Two features read without their lists only when both list every bin.
template <bool kSuffixes>
std::pair<BinTotals, BinTotals> sum_two(const Listed& a, const Listed& b) {
  return a.every() && b.every() ? sum_listed_pair<kSuffixes, true>(a, b)
                                : sum_listed_pair<kSuffixes, false>(a, b);
}

void check_scratch_fits(std::size_t bins) {
  TERVANE_CHECK(bins <= kFastPathMaxBins, "scan scratch too short for the feature");
}

}  // namespace

BinTotals fill_prefix(std::span<const GradStats> bins, ScanScratch& scratch, bool suffixes) {
  check_scratch_fits(bins.size());
  const std::size_t count = list_filled(bins, scratch.at.data());
  return sum_into(Listed{bins.data(), bins.size(), scratch, count}, suffixes);
}

BinTotals fill_prefix_live(std::span<const GradStats> bins, std::span<const std::uint32_t> live,
                           std::uint64_t first_bin, ScanScratch& scratch, bool suffixes) {
  check_scratch_fits(bins.size());
  TERVANE_CHECK(live.empty() || (live.front() >= first_bin && live.back() - first_bin < bins.size()),
                "live bins outside the feature");
  std::size_t count = 0;
  for (const std::uint32_t b : live) {
    const std::size_t k = static_cast<std::size_t>(b - first_bin);
    scratch.at[count] = static_cast<std::uint16_t>(k);
    count += !is_empty(bins[k]);
  }
  return sum_into(Listed{bins.data(), bins.size(), scratch, count}, suffixes);
}

std::pair<BinTotals, BinTotals> fill_prefix_pair(std::span<const GradStats> a, ScanScratch& sa,
                                                 std::span<const GradStats> b, ScanScratch& sb,
                                                 bool suffixes) {
  check_scratch_fits(a.size());
  check_scratch_fits(b.size());
  const Listed la{a.data(), a.size(), sa, list_filled(a, sa.at.data())};
  const Listed lb{b.data(), b.size(), sb, list_filled(b, sb.at.data())};
  return suffixes ? sum_two<true>(la, lb) : sum_two<false>(la, lb);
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

void append_suffixes(const GradStats* bins, ScanScratch& scratch, std::size_t forward) {
  CellSum suffix{};
  for (std::size_t i = 0; i < forward; ++i) {
    suffix = suffix_step<false>(bins, scratch, forward, i, suffix);
  }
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
  // A bin is read only when it is listed, and so already in cache: a live-list fill reads
  // no other bin.
  const bool first_filled = forward > 0 && scratch.at[0] == 0;
  const bool last_filled = forward > 0 && scratch.at[forward - 1] == n - 1;
  if (totals.hess_non_negative) {
    // Prefix hessians rise from the first candidate's to the total.
    r.min = first_filled ? scratch.hess[0] : 0.0;
    r.max = totals.sum.hess;
  } else {
    r.widen(scratch, 0, forward, forward == 0 || scratch.at[0] != 0);
  }
  if (!backward) return r;
  if (totals.hess_non_negative) {
    // The first suffix holds the last bin alone; the last one every bin.
    r.min = std::min(r.min, last_filled ? bins[n - 1].hess : 0.0);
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
  // holds candidate at[c]'s grown side: the prefixes, then the suffixes.
  const std::size_t forward = totals.filled;
  const bool backward = has_missing_pass(dense, totals.sum, ng, nh);
  if (backward && !totals.suffixed) append_suffixes(bins.data(), scratch, forward);
  const std::size_t total = backward ? 2 * forward : forward;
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

std::pair<ScanResult, ScanResult> scan_pair(const NumericInput& a, ScanScratch& sa,
                                            const NumericInput& b, ScanScratch& sb) {
  if (!a.fast_path_applies() || !b.fast_path_applies()) return {a.scan(sa), b.scan(sb)};
  const auto [ta, tb] = fill_prefix_pair(a.bins, sa, b.bins, sb, !a.dense);
  return {a.scan_filled(sa, ta), b.scan_filled(sb, tb)};
}

}  // namespace tervane::tree::builder
