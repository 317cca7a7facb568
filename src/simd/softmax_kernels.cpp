#include "simd/softmax_kernels.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "panic.h"
#include "simd/lanes.h"
#include "simd/vexp.h"

namespace tervane::simd {
namespace {

struct Rows {
  const float* m;
  const float* y;
  const float* w;  // null: every weight is 1
  GradPair* out;
  std::size_t rows;
  std::size_t k;
};

Rows rows_of(const CellBuffers& c, std::size_t k) {
  const std::size_t rows = c.labels.size();
  const auto& w = c.weights.weights;
  std::size_t cells = 0;
  TERVANE_CHECK(c.weights.repeat == 1, "softmax takes one weight per row");
  TERVANE_CHECK(!__builtin_mul_overflow(rows, k, &cells), "softmax buffer size overflows");
  TERVANE_CHECK(c.preds.size() >= cells && c.out.size() >= cells && (!w || w->size() >= rows),
                "softmax buffers shorter than rows x classes");
  return Rows{c.preds.data(), c.labels.data(), w ? w->data() : nullptr, c.out.data(), rows, k};
}

inline float weight(const Rows& r, std::size_t i) { return r.w ? r.w[i] : 1.0f; }

// The floor is taken like a vector maximum: the bound wins when the product is NaN.
inline float floor_hess(float v) { return v > 1e-16f ? v : 1e-16f; }

inline GradPair cell(float p, bool is_label, float w) {
  return GradPair{w * (is_label ? p - 1.0f : p), floor_hess(w * ((p + p) * (1.0f - p)))};
}

void exact_row(const Rows& r, std::size_t i) {
  const float* m = r.m + i * r.k;
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < r.k; ++j) {
    if (m[j] > top) top = m[j];  // NaN skipped
  }
  double sum = 0.0;
  for (std::size_t j = 0; j < r.k; ++j) sum += ::expf(m[j] - top);
  const float s = static_cast<float>(sum);
  const std::size_t c = class_index(r.y[i]);
  const float w = weight(r, i);
  GradPair* out = r.out + i * r.k;
  for (std::size_t j = 0; j < r.k; ++j) out[j] = cell(::expf(m[j] - top) / s, j == c, w);
}

void exact_rows(const Rows& r, std::size_t first, std::size_t end) {
  for (std::size_t i = first; i < end; ++i) exact_row(r, i);
}

// The row's largest margin when every margin is finite and the range is at most 80.
inline bool poly_ready(const float* m, std::size_t k, float& top) {
  float lo = m[0], hi = m[0];
  bool finite = true;
  for (std::size_t j = 0; j < k; ++j) {
    finite &= std::isfinite(m[j]);
    lo = m[j] < lo ? m[j] : lo;
    hi = m[j] > hi ? m[j] : hi;
  }
  top = hi;
  return finite && hi - lo <= vexp::kMaxArg;
}

// Wide rows keep their exponentials in the upper half of the row's cells between the
// two passes: writing cell j only overwrites exponentials of classes at or below j.
inline float* held(const Rows& r, std::size_t i) { return &r.out[i * r.k].grad + r.k; }

void poly_wide_row(const Rows& r, std::size_t i, float top) {
  const float* m = r.m + i * r.k;
  float* e = held(r, i);
  const std::size_t whole = r.k & ~std::size_t{3};
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t j = 0; j < whole; ++j) {
    e[j] = exp_approx(m[j] - top);
    lane[j & 3] += e[j];
  }
  float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (std::size_t j = whole; j < r.k; ++j) {
    e[j] = ::expf(m[j] - top);
    s += e[j];
  }
  const float inv = 1.0f / s;
  const std::size_t c = class_index(r.y[i]);
  const float w = weight(r, i);
  GradPair* out = r.out + i * r.k;
  for (std::size_t j = 0; j < r.k; ++j) {
    const float p = e[j] * inv;
    out[j] = cell(p, j == c, w);
  }
}

void poly_narrow_row(const Rows& r, std::size_t i, float top) {
  const float* m = r.m + i * r.k;
  float e[4];
  float s = 0.0f;
  for (std::size_t j = 0; j < r.k; ++j) {
    e[j] = exp_approx(m[j] - top);
    s += e[j];
  }
  const float inv = 1.0f / s;
  const std::size_t c = class_index(r.y[i]);
  const float w = weight(r, i);
  for (std::size_t j = 0; j < r.k; ++j) r.out[i * r.k + j] = cell(e[j] * inv, j == c, w);
}

// A block of four narrow rows: all on the polynomial path, or all exact.
void narrow_block_baseline(const Rows& r, std::size_t i) {
  float top[4];
  bool ok = true;
  for (std::size_t l = 0; l < 4; ++l) ok &= poly_ready(r.m + (i + l) * r.k, r.k, top[l]);
  if (!ok) return exact_rows(r, i, i + 4);
  for (std::size_t l = 0; l < 4; ++l) poly_narrow_row(r, i + l, top[l]);
}

void run_baseline(const Rows& r) {
  if (r.k >= 8) {
    for (std::size_t i = 0; i < r.rows; ++i) {
      float top;
      if (poly_ready(r.m + i * r.k, r.k, top)) {
        poly_wide_row(r, i, top);
      } else {
        exact_row(r, i);
      }
    }
    return;
  }
  std::size_t i = 0;
  for (; i + 4 <= r.rows; i += 4) narrow_block_baseline(r, i);
  exact_rows(r, i, r.rows);
}

#if defined(__x86_64__)
#define TV_AVX TERVANE_LANE_FN
using lanes::V4;
using lanes::V8;
using lanes::vector_exp;

template <class V>
TV_AVX typename V::T floor_hess_v(typename V::T h) {
  return V::max(h, V::set1(1e-16f));  // the second operand wins for NaN
}

// Gradient and hessian lanes from probabilities, the label mask and the weights.
template <class V>
TV_AVX void cells_v(typename V::T p, typename V::T is_label, typename V::T w,
                    typename V::T& g, typename V::T& h) {
  const typename V::T one = V::set1(1.0f);
  g = V::mul(w, V::sub(p, V::and_(is_label, one)));
  h = floor_hess_v<V>(V::mul(w, V::mul(V::add(p, p), V::sub(one, p))));
}

TV_AVX float hsum4(__m128 v) {
  alignas(16) float l[4];
  V4::store_aligned(l, v);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

TV_AVX bool poly_ready_wide_v(const float* m, std::size_t k, float& top) {
  const std::size_t whole = k & ~std::size_t{3};
  __m128 hi = V4::load(m), lo = hi;
  __m128 fin = V4::le(V4::andnot(V4::set1(-0.0f), hi), V4::set1(3.4028235e38f));
  for (std::size_t j = 4; j < whole; j += 4) {
    const __m128 x = V4::load(m + j);
    hi = V4::max(hi, x);
    lo = V4::min(lo, x);
    fin = V4::and_(fin, V4::le(V4::andnot(V4::set1(-0.0f), x), V4::set1(3.4028235e38f)));
  }
  if (V4::mask(fin) != V4::kFullMask) return false;
  alignas(16) float h[4], l[4];
  V4::store_aligned(h, hi);
  V4::store_aligned(l, lo);
  float t = h[0], b = l[0];
  for (int q = 1; q < 4; ++q) {
    t = h[q] > t ? h[q] : t;
    b = l[q] < b ? l[q] : b;
  }
  for (std::size_t j = whole; j < k; ++j) {
    if (!std::isfinite(m[j])) return false;
    t = m[j] > t ? m[j] : t;
    b = m[j] < b ? m[j] : b;
  }
  top = t;
  return t - b <= vexp::kMaxArg;
}

TV_AVX void poly_wide_row_v(const Rows& r, std::size_t i, float top) {
  const float* m = r.m + i * r.k;
  float* e = held(r, i);
  const std::size_t whole = r.k & ~std::size_t{3};
  const __m128 vtop = V4::set1(top);
  __m128 sum = V4::zero();
  for (std::size_t j = 0; j < whole; j += 4) {
    const __m128 x = vector_exp<V4>(V4::sub(V4::load(m + j), vtop));
    V4::store(e + j, x);
    sum = V4::add(sum, x);
  }
  float s = hsum4(sum);
  for (std::size_t j = whole; j < r.k; ++j) {
    e[j] = ::expf(m[j] - top);
    s += e[j];
  }
  const float inv = 1.0f / s;
  const std::size_t c = class_index(r.y[i]);
  const float w = weight(r, i);
  const __m128 vinv = V4::set1(inv), vw = V4::set1(w);
  const __m128i vc = _mm_set1_epi32(c < r.k ? static_cast<std::int32_t>(c) : -1);
  GradPair* out = r.out + i * r.k;
  for (std::size_t j = 0; j < whole; j += 4) {
    const __m128 p = V4::mul(V4::load(e + j), vinv);
    const __m128i cls = _mm_add_epi32(_mm_set1_epi32(static_cast<std::int32_t>(j)),
                                      _mm_setr_epi32(0, 1, 2, 3));
    const __m128 is_label = _mm_castsi128_ps(_mm_cmpeq_epi32(cls, vc));
    __m128 g, h;
    cells_v<V4>(p, is_label, vw, g, h);
    V4::store_cells(out + j, g, h);
  }
  for (std::size_t j = whole; j < r.k; ++j) out[j] = cell(e[j] * inv, j == c, w);
}

// (l0 + l1) + (l2 + l3), the lane sum of the scalar twin.
TV_AVX float lane_sum(__m128 v) {
  const __m128 pairs = _mm_add_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

TV_AVX float lane_max(__m128 v) {
  v = _mm_max_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
}

TV_AVX float lane_min(__m128 v) {
  v = _mm_min_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_min_ss(v, _mm_shuffle_ps(v, v, 1)));
}

// Wide rows of G whole groups of four classes and T trailing classes (K = 4G + T), their
// exponentials kept in registers: per row the same arithmetic as poly_wide_row_v. Rows go
// in batches of eight so that the library calls of the trailing classes run back to back,
// with no vector state to spill around them; two rows share every eight-lane instruction,
// and the four pairs of a batch are interleaved.

// Whether the row takes the polynomial path (all finite, range at most 80); its maximum.
template <int G, int T>
TV_AVX bool wide_ready(const float* m, float& top) {
  const __m128 sign = V4::set1(-0.0f), big = V4::set1(3.4028235e38f);
  __m128 hi = V4::load(m), lo = hi, fin = V4::le(V4::andnot(sign, hi), big);
  for (int g = 1; g < G; ++g) {
    const __m128 x = V4::load(m + 4 * g);
    hi = V4::max(hi, x);
    lo = V4::min(lo, x);
    fin = V4::and_(fin, V4::le(V4::andnot(sign, x), big));
  }
  float t = lane_max(hi), b = lane_min(lo);
  bool finite = V4::mask(fin) == V4::kFullMask;
  for (int j = 0; j < T; ++j) {
    const float v = m[4 * G + j];
    finite &= std::isfinite(v);
    t = v > t ? v : t;
    b = v < b ? v : b;
  }
  top = t;
  return finite && t - b <= vexp::kMaxArg;
}

inline std::int32_t label_lane(const Rows& r, std::size_t i) {
  const std::size_t c = class_index(r.y[i]);
  return c < r.k ? static_cast<std::int32_t>(c) : -1;
}

// One row on the polynomial path; et holds the trailing classes' exponentials.
template <int G, int T>
TV_AVX void wide_row_poly(const Rows& r, std::size_t i, float top, const float* et) {
  constexpr std::size_t K = 4 * G + T;
  const float* m = r.m + i * K;
  const __m128 vtop = V4::set1(top);
  __m128 x[G];
  __m128 sum = V4::zero();
  for (int g = 0; g < G; ++g) {
    x[g] = vector_exp<V4>(V4::sub(V4::load(m + 4 * g), vtop));
    sum = V4::add(sum, x[g]);
  }
  float s = lane_sum(sum);
  for (int t = 0; t < T; ++t) s += et[t];
  const float inv = 1.0f / s;
  const std::int32_t c = label_lane(r, i);
  const float w = weight(r, i);
  const __m128 vinv = V4::set1(inv), vw = V4::set1(w);
  const __m128i vc = _mm_set1_epi32(c);
  GradPair* out = r.out + i * K;
  for (int g = 0; g < G; ++g) {
    const __m128i cls = _mm_setr_epi32(4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3);
    __m128 gv, hv;
    cells_v<V4>(V4::mul(x[g], vinv), _mm_castsi128_ps(_mm_cmpeq_epi32(cls, vc)), vw, gv, hv);
    V4::store_cells(out + 4 * g, gv, hv);
  }
  for (int t = 0; t < T; ++t) out[4 * G + t] = cell(et[t] * inv, 4 * G + t == c, w);
}

// Readiness of rows i and i + 1 at once, row i in the low four lanes: bit 0 (row i) and bit
// 1 (row i + 1) set for the polynomial path, and the two maxima. The trailing classes come
// in as the row's last four margins, so some are seen twice, which changes no maximum.
template <int G, int T>
TV_AVX unsigned wide_pair_ready(const float* m, float* top) {
  constexpr std::size_t K = 4 * G + T;
  const __m256 sign = V8::set1(-0.0f), big = V8::set1(3.4028235e38f);
  __m256 hi = _mm256_loadu2_m128(m + K, m), lo = hi;
  __m256 fin = V8::le(V8::andnot(sign, hi), big);
  for (int g = 1; g <= G; ++g) {
    if (g == G && T == 0) break;
    const std::size_t at = g < G ? 4 * g : K - 4;
    const __m256 x = _mm256_loadu2_m128(m + K + at, m + at);
    hi = V8::max(hi, x);
    lo = V8::min(lo, x);
    fin = V8::and_(fin, V8::le(V8::andnot(sign, x), big));
  }
  hi = V8::max(hi, _mm256_permute_ps(hi, 0x4E));
  hi = V8::max(hi, _mm256_permute_ps(hi, 0xB1));
  lo = V8::min(lo, _mm256_permute_ps(lo, 0x4E));
  lo = V8::min(lo, _mm256_permute_ps(lo, 0xB1));
  const int ok = V8::mask(V8::and_(fin, V8::le(V8::sub(hi, lo), V8::set1(vexp::kMaxArg))));
  top[0] = _mm256_cvtss_f32(hi);
  top[1] = _mm_cvtss_f32(_mm256_extractf128_ps(hi, 1));
  return unsigned{(ok & 0xF) == 0xF} | unsigned{(ok >> 4) == 0xF} << 1;
}

// Rows [i, i + 2P) on the polynomial path, two rows to a vector (the first in the low four
// lanes); the P pairs are interleaved to hide each row's chain of latencies. et holds the
// rows' trailing exponentials, four slots a row (the unused ones zero).
template <int G, int T, int P>
TV_AVX void wide_pairs_poly(const Rows& r, std::size_t i, const float* top, const float* et) {
  constexpr std::size_t K = 4 * G + T;
  const float* m = r.m + i * K;
  __m256 x[P][G], inv[P];
  for (int p = 0; p < P; ++p) {
    const __m256 vtop = _mm256_set_m128(_mm_set1_ps(top[2 * p + 1]), _mm_set1_ps(top[2 * p]));
    for (int g = 0; g < G; ++g) {
      const float* at = m + 2 * p * K + 4 * g;
      x[p][g] = V8::sub(_mm256_loadu2_m128(at + K, at), vtop);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int p = 0; p < P; ++p) x[p][g] = vector_exp<V8>(x[p][g]);
  }
  for (int p = 0; p < P; ++p) {
    __m256 sum = V8::zero();
    for (int g = 0; g < G; ++g) sum = V8::add(sum, x[p][g]);
    // (l0 + l1) + (l2 + l3) of each half, in every lane of that half.
    const __m256 pairs = V8::add(sum, _mm256_permute_ps(sum, 0xB1));
    __m256 s = V8::add(pairs, _mm256_permute_ps(pairs, 0x4E));
    for (int t = 0; t < T; ++t) {
      s = V8::add(s, _mm256_set_m128(_mm_set1_ps(et[8 * p + 4 + t]), _mm_set1_ps(et[8 * p + t])));
    }
    inv[p] = V8::div(V8::set1(1.0f), s);
  }
  for (int p = 0; p < P; ++p) {
    const std::size_t row = i + 2 * p;
    // Truncated labels; NaN, negative and huge labels give 0 or a lane no class matches.
    const __m256 y = _mm256_set_m128(_mm_set1_ps(r.y[row + 1]), _mm_set1_ps(r.y[row]));
    const __m256i vc = _mm256_and_si256(
        _mm256_cvttps_epi32(y), _mm256_castps_si256(_mm256_cmp_ps(y, V8::zero(), _CMP_GT_OQ)));
    const __m256 vw = r.w ? _mm256_set_m128(_mm_set1_ps(r.w[row + 1]), _mm_set1_ps(r.w[row]))
                          : V8::set1(1.0f);
    float* out0 = &r.out[row * K].grad;
    float* out1 = out0 + 2 * K;
    for (int g = 0; g <= G; ++g) {
      if (g == G && T == 0) break;
      const __m256i cls = _mm256_add_epi32(_mm256_set1_epi32(4 * g),
                                           _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3));
      const __m256 e = g < G ? x[p][g] : _mm256_loadu_ps(et + 8 * p);
      const __m256 prob = V8::mul(e, inv[p]);
      const __m256 is_label = _mm256_castsi256_ps(_mm256_cmpeq_epi32(cls, vc));
      __m256 gv, hv;
      cells_v<V8>(prob, is_label, vw, gv, hv);
      const __m256 lo = _mm256_unpacklo_ps(gv, hv);  // cells 0, 1 of each row
      const __m256 hi = _mm256_unpackhi_ps(gv, hv);  // cells 2, 3 of each row
      if (g < G) {
        V8::store(out0 + 8 * g, _mm256_permute2f128_ps(lo, hi, 0x20));
        V8::store(out1 + 8 * g, _mm256_permute2f128_ps(lo, hi, 0x31));
        continue;
      }
      const __m128 lo1 = _mm256_extractf128_ps(lo, 1), hi1 = _mm256_extractf128_ps(hi, 1);
      if constexpr (T == 1) {
        _mm_storel_pi(reinterpret_cast<__m64*>(out0 + 8 * G), _mm256_castps256_ps128(lo));
        _mm_storel_pi(reinterpret_cast<__m64*>(out1 + 8 * G), lo1);
      } else {
        V4::store(out0 + 8 * G, _mm256_castps256_ps128(lo));
        V4::store(out1 + 8 * G, lo1);
        if constexpr (T == 3) {
          _mm_storel_pi(reinterpret_cast<__m64*>(out0 + 8 * G + 4), _mm256_castps256_ps128(hi));
          _mm_storel_pi(reinterpret_cast<__m64*>(out1 + 8 * G + 4), hi1);
        }
      }
    }
  }
}

// Rows of a batch that is not all on the polynomial path, or the last, short one.
template <int G, int T>
TERVANE_TARGET_AVX2_FMA __attribute__((noinline)) void wide_single(const Rows& r, std::size_t i,
                                                                   bool ready, float top,
                                                                   const float* et) {
  if (ready) return wide_row_poly<G, T>(r, i, top, et);
  exact_row(r, i);
}

template <int G, int T>
TV_AVX void wide_rows_fixed(const Rows& r) {
  constexpr std::size_t K = 4 * G + T, kBatch = 8, kAhead = 2;
  for (std::size_t first = 0; first < r.rows; first += kBatch) {
    const std::size_t n = r.rows - first < kBatch ? r.rows - first : kBatch;
    // The cells of a later batch, fetched for writing: the stores otherwise stall on the
    // reads of their lines.
    if (first + (kAhead + 1) * kBatch <= r.rows) {
      const char* ahead = reinterpret_cast<const char*>(r.out + (first + kAhead * kBatch) * K);
      for (std::size_t at = 0; at < kBatch * K * sizeof(GradPair); at += 64) {
        __builtin_prefetch(ahead + at, 1);
      }
    }
    float top[kBatch];
    alignas(32) float et[kBatch][4] = {};
    unsigned ready = 0;
    std::size_t b = 0;
    for (; b + 2 <= n; b += 2) ready |= wide_pair_ready<G, T>(r.m + (first + b) * K, top + b) << b;
    if (b < n) ready |= unsigned{wide_ready<G, T>(r.m + (first + b) * K, top[b])} << b;
    for (b = 0; b < n; ++b) {  // a row bound for the exact path wastes its calls
      const float* tail = r.m + (first + b) * K + 4 * G;
      for (int t = 0; t < T; ++t) et[b][t] = ::expf(tail[t] - top[b]);
    }
    if (n == kBatch && ready == 0xFF) {
      wide_pairs_poly<G, T, 4>(r, first, top, et[0]);
      continue;
    }
    for (b = 0; b < n; ++b) wide_single<G, T>(r, first + b, ready >> b & 1, top[b], et[b]);
  }
}

// Lanes of a narrow block: lane l is row i + l.
template <class V>
struct NarrowLanes {
  static constexpr int kRows = sizeof(typename V::T) / sizeof(float);
};

// Whether every row of the block is finite with a range of at most 80; the row maxima.
template <class V>
TV_AVX bool narrow_ready_v(const typename V::T* col, std::size_t k, typename V::T& top) {
  using T = typename V::T;
  const T big = V::set1(3.4028235e38f), sign = V::set1(-0.0f);
  T hi = col[0], lo = col[0];
  T fin = V::le(V::andnot(sign, col[0]), big);
  for (std::size_t j = 1; j < k; ++j) {
    hi = V::max(hi, col[j]);
    lo = V::min(lo, col[j]);
    fin = V::and_(fin, V::le(V::andnot(sign, col[j]), big));
  }
  top = hi;
  const T ok = V::and_(fin, V::le(V::sub(hi, lo), V::set1(vexp::kMaxArg)));
  return V::mask(ok) == V::kFullMask;
}

template <class V>
TV_AVX void narrow_poly_v(const Rows& r, std::size_t i, const typename V::T* col,
                          typename V::T top) {
  using T = typename V::T;
  constexpr int n = NarrowLanes<V>::kRows;
  T e[4];
  T s = V::zero();
  for (std::size_t j = 0; j < r.k; ++j) {
    e[j] = vector_exp<V>(V::sub(col[j], top));
    s = j == 0 ? e[0] : V::add(s, e[j]);
  }
  const T inv = V::div(V::set1(1.0f), s);
  const T y = V::load(r.y + i);
  const T w = r.w ? V::load(r.w + i) : V::set1(1.0f);
  alignas(32) float g[4][n], h[4][n];
  for (std::size_t j = 0; j < r.k; ++j) {
    // Class j is the truncated label: y in [j, j + 1), or anything below 1 (and NaN) for 0.
    const T is_label =
        j == 0 ? V::andnot(V::ge(y, V::set1(1.0f)), V::eq(V::zero(), V::zero()))
               : V::and_(V::ge(y, V::set1(static_cast<float>(j))),
                         V::andnot(V::ge(y, V::set1(static_cast<float>(j + 1))),
                                   V::eq(V::zero(), V::zero())));
    T gv, hv;
    cells_v<V>(V::mul(e[j], inv), is_label, w, gv, hv);
    V::store_aligned(g[j], gv);
    V::store_aligned(h[j], hv);
  }
  for (int l = 0; l < n; ++l) {
    GradPair* out = r.out + (i + l) * r.k;
    for (std::size_t j = 0; j < r.k; ++j) out[j] = GradPair{g[j][l], h[j][l]};
  }
}

// Class columns of rows [i, i + n).
template <class V>
TV_AVX void gather_columns(const Rows& r, std::size_t i, typename V::T* col) {
  constexpr int n = NarrowLanes<V>::kRows;
  alignas(32) float buf[4][n];
  for (int l = 0; l < n; ++l) {
    const float* m = r.m + (i + l) * r.k;
    for (std::size_t j = 0; j < r.k; ++j) buf[j][l] = m[j];
  }
  for (std::size_t j = 0; j < r.k; ++j) col[j] = V::load(buf[j]);
}

TV_AVX void narrow_block4_v(const Rows& r, std::size_t i) {
  __m128 col[4] = {}, top;
  gather_columns<V4>(r, i, col);
  if (!narrow_ready_v<V4>(col, r.k, top)) return exact_rows(r, i, i + 4);
  narrow_poly_v<V4>(r, i, col, top);
}

TERVANE_TARGET_AVX2_FMA void run_fma(const Rows& rows) {
  const Rows r = rows;
  if (r.k >= 8) {
    switch (r.k) {  // common widths keep their exponentials in registers
      case 8: return wide_rows_fixed<2, 0>(r);
      case 9: return wide_rows_fixed<2, 1>(r);
      case 10: return wide_rows_fixed<2, 2>(r);
      case 11: return wide_rows_fixed<2, 3>(r);
      case 12: return wide_rows_fixed<3, 0>(r);
      case 13: return wide_rows_fixed<3, 1>(r);
      case 14: return wide_rows_fixed<3, 2>(r);
      case 15: return wide_rows_fixed<3, 3>(r);
      case 16: return wide_rows_fixed<4, 0>(r);
      case 17: return wide_rows_fixed<4, 1>(r);
      case 18: return wide_rows_fixed<4, 2>(r);
      case 19: return wide_rows_fixed<4, 3>(r);
      default: break;
    }
    for (std::size_t i = 0; i < r.rows; ++i) {
      float top;
      if (poly_ready_wide_v(r.m + i * r.k, r.k, top)) {
        poly_wide_row_v(r, i, top);
      } else {
        exact_row(r, i);
      }
    }
    return;
  }
  std::size_t i = 0;
  for (; i + 8 <= r.rows; i += 8) {
    __m256 col[4] = {}, top;
    gather_columns<V8>(r, i, col);
    if (narrow_ready_v<V8>(col, r.k, top)) {
      narrow_poly_v<V8>(r, i, col, top);
      continue;
    }
    narrow_block4_v(r, i);
    narrow_block4_v(r, i + 4);
  }
  if (i + 4 <= r.rows) {
    narrow_block4_v(r, i);
    i += 4;
  }
  exact_rows(r, i, r.rows);
}
#undef TV_AVX
#endif

}  // namespace

void softmax_cells(const CellBuffers& c, std::size_t num_class, Isa isa) {
  const Rows r = rows_of(c, num_class);
  const bool vector = c.preds.size() == r.rows * r.k && c.preds.size() >= kMinBlockCells &&
                      r.k != 1 && !(r.k >= 5 && r.k <= 7) && r.k <= 0x7FFFFFFF;
  if (!vector) return exact_rows(r, 0, r.rows);
#if defined(__x86_64__)
  if (isa == Isa::Avx2Fma && supports(Isa::Avx2Fma)) return run_fma(r);
#endif
  run_baseline(r);
}

void softmax_gradient_rows_scalar(const CellBuffers& c, std::size_t first, std::size_t end,
                                  std::size_t num_class) {
  const Rows r = rows_of(c, num_class);
  TERVANE_CHECK(first <= end && end <= r.rows, "softmax row range out of bounds");
  exact_rows(r, first, end);
}

}  // namespace tervane::simd
