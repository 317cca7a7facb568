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

Rows rows_of(const SoftmaxBuffers& c, std::size_t k) {
  const std::size_t rows = c.labels.size();
  std::size_t cells = 0;
  TERVANE_CHECK(!__builtin_mul_overflow(rows, k, &cells), "softmax buffer size overflows");
  TERVANE_CHECK(c.preds.size() >= cells && c.out.size() >= cells &&
                    (!c.weights || c.weights->size() >= rows),
                "softmax buffers shorter than rows x classes");
  return Rows{c.preds.data(), c.labels.data(), c.weights ? c.weights->data() : nullptr,
              c.out.data(), rows, k};
}

inline float weight(const Rows& r, std::size_t i) { return r.w ? r.w[i] : 1.0f; }

// Truncation toward zero; negative and NaN labels give class 0, huge ones no class.
inline std::size_t class_of(float y) {
  if (!(y > 0.0f)) return 0;
  return y < 1.8446744e19f ? static_cast<std::size_t>(y) : std::numeric_limits<std::size_t>::max();
}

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
  const std::size_t c = class_of(r.y[i]);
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
  const std::size_t c = class_of(r.y[i]);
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
  const std::size_t c = class_of(r.y[i]);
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
  _mm_store_ps(l, v);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

TV_AVX bool poly_ready_wide_v(const float* m, std::size_t k, float& top) {
  const std::size_t whole = k & ~std::size_t{3};
  __m128 hi = V4::load(m), lo = hi;
  __m128 fin = V4::le(V4::andnot(V4::set1(-0.0f), hi), V4::set1(3.4028235e38f));
  for (std::size_t j = 4; j < whole; j += 4) {
    const __m128 x = V4::load(m + j);
    hi = _mm_max_ps(hi, x);
    lo = _mm_min_ps(lo, x);
    fin = V4::and_(fin, V4::le(V4::andnot(V4::set1(-0.0f), x), V4::set1(3.4028235e38f)));
  }
  if (V4::mask(fin) != V4::kFullMask) return false;
  alignas(16) float h[4], l[4];
  _mm_store_ps(h, hi);
  _mm_store_ps(l, lo);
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
    _mm_storeu_ps(e + j, x);
    sum = V4::add(sum, x);
  }
  float s = hsum4(sum);
  for (std::size_t j = whole; j < r.k; ++j) {
    e[j] = ::expf(m[j] - top);
    s += e[j];
  }
  const float inv = 1.0f / s;
  const std::size_t c = class_of(r.y[i]);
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

// A wide row of G whole groups of four classes (K = 4G .. 4G + 3), its exponentials kept
// in registers: the same arithmetic as poly_wide_row_v. False (nothing written) when the
// row needs the exact path.
template <int G>
TV_AVX bool wide_row_fixed(const Rows& r, std::size_t i) {
  const float* m = r.m + i * r.k;
  const std::size_t tail = r.k - 4 * G;
  const __m128 sign = V4::set1(-0.0f), big = V4::set1(3.4028235e38f);
  __m128 x[G];
  x[0] = V4::load(m);
  __m128 hi = x[0], lo = x[0], fin = V4::le(V4::andnot(sign, x[0]), big);
  for (int g = 1; g < G; ++g) {
    x[g] = V4::load(m + 4 * g);
    hi = _mm_max_ps(hi, x[g]);
    lo = _mm_min_ps(lo, x[g]);
    fin = V4::and_(fin, V4::le(V4::andnot(sign, x[g]), big));
  }
  if (V4::mask(fin) != V4::kFullMask) return false;
  float top = lane_max(hi), bottom = lane_min(lo);
  for (std::size_t j = 4 * G; j < r.k; ++j) {
    if (!std::isfinite(m[j])) return false;
    top = m[j] > top ? m[j] : top;
    bottom = m[j] < bottom ? m[j] : bottom;
  }
  if (!(top - bottom <= vexp::kMaxArg)) return false;
  const __m128 vtop = V4::set1(top);
  __m128 sum = V4::zero();
  for (int g = 0; g < G; ++g) {
    x[g] = vector_exp<V4>(V4::sub(x[g], vtop));
    sum = V4::add(sum, x[g]);
  }
  float s = lane_sum(sum);
  float e_tail[3];
  for (std::size_t t = 0; t < tail; ++t) {
    e_tail[t] = ::expf(m[4 * G + t] - top);
    s += e_tail[t];
  }
  const float inv = 1.0f / s;
  const std::size_t c = class_of(r.y[i]);
  const float w = weight(r, i);
  const __m128 vinv = V4::set1(inv), vw = V4::set1(w);
  const __m128i vc = _mm_set1_epi32(c < r.k ? static_cast<std::int32_t>(c) : -1);
  GradPair* out = r.out + i * r.k;
  for (int g = 0; g < G; ++g) {
    const __m128i cls = _mm_setr_epi32(4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3);
    __m128 gv, hv;
    cells_v<V4>(V4::mul(x[g], vinv), _mm_castsi128_ps(_mm_cmpeq_epi32(cls, vc)), vw, gv, hv);
    V4::store_cells(out + 4 * g, gv, hv);
  }
  for (std::size_t t = 0; t < tail; ++t) {
    out[4 * G + t] = cell(e_tail[t] * inv, 4 * G + t == c, w);
  }
  return true;
}

template <int G>
TV_AVX void wide_rows_fixed(const Rows& r) {
  for (std::size_t i = 0; i < r.rows; ++i) {
    if (!wide_row_fixed<G>(r, i)) exact_row(r, i);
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
    if constexpr (NarrowLanes<V>::kRows == 4) {
      lo = _mm_min_ps(lo, col[j]);
    } else {
      lo = _mm256_min_ps(lo, col[j]);
    }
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
    if constexpr (n == 4) {
      _mm_store_ps(g[j], gv);
      _mm_store_ps(h[j], hv);
    } else {
      _mm256_store_ps(g[j], gv);
      _mm256_store_ps(h[j], hv);
    }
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
    switch (r.k / 4) {  // common widths keep their exponentials in registers
      case 2: return wide_rows_fixed<2>(r);
      case 3: return wide_rows_fixed<3>(r);
      case 4: return wide_rows_fixed<4>(r);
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

void softmax_cells(const SoftmaxBuffers& c, std::size_t num_class, Isa isa) {
  const Rows r = rows_of(c, num_class);
  const bool vector = c.preds.size() == r.rows * r.k && c.preds.size() >= 16 &&
                      r.k != 1 && !(r.k >= 5 && r.k <= 7) && r.k <= 0x7FFFFFFF;
  if (!vector) return exact_rows(r, 0, r.rows);
#if defined(__x86_64__)
  if (isa == Isa::Avx2Fma && supports(Isa::Avx2Fma)) return run_fma(r);
#endif
  run_baseline(r);
}

void softmax_gradient_rows_scalar(const SoftmaxBuffers& c, std::size_t first, std::size_t end,
                                  std::size_t num_class) {
  const Rows r = rows_of(c, num_class);
  TERVANE_CHECK(first <= end && end <= r.rows, "softmax row range out of bounds");
  exact_rows(r, first, end);
}

}  // namespace tervane::simd
