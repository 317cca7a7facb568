/*
 * Wraps AVX2/FMA intrinsics in three structs of static functions, V4 and V8 over float32 and D4
 * over float64, so a template such as vector_exp takes its lane width as a type parameter V and
 * calls V::add, V::fmadd and the rest. Every function carries the avx2,fma target and is forced
 * inline, so each caller must be compiled for that target too. vector_exp splits x into n and a
 * remainder r, evaluates a polynomial in r with fused multiply-adds and scales the result by 2^n
 * built directly from exponent bits. store_cells writes gradient and hessian lanes as interleaved
 * cells.
 */
#pragma once
// Lane operations of the AVX2/FMA vector paths at four and eight float32 lanes and at four
// float64 lanes, and the vector exponential on the float32 ones. Everything here is compiled for AVX2/FMA and must only run
// after a runtime check (simd::supports). Both widths do the same arithmetic per lane,
// so a value's bits do not depend on the width it was computed at.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "grad_pair.h"
#include "simd/vexp.h"

// Lets these functions use AVX2 and FMA instructions in a translation unit whose baseline is SSE2.
#define TERVANE_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
// An always_inline function is only inlined into callers with a matching target, so every user of
// these lanes also needs TERVANE_TARGET_AVX2_FMA.
#define TERVANE_LANE_FN TERVANE_TARGET_AVX2_FMA __attribute__((always_inline)) inline

namespace tervane::simd::lanes {

// Four float32 lanes in an SSE register, with FMA forms of multiply-add taken from the FMA
// extension.
struct V4 {
  using T = __m128;
  using I = __m128i;
  // The movemask result when every lane's comparison is true, one bit per lane.
  static constexpr int kFullMask = 0xF;
  TERVANE_LANE_FN static T load(const float* p) { return _mm_loadu_ps(p); }
  TERVANE_LANE_FN static void store(float* p, T a) { _mm_storeu_ps(p, a); }
  // p on a 16-byte boundary.
  TERVANE_LANE_FN static void store_aligned(float* p, T a) { _mm_store_ps(p, a); }
  TERVANE_LANE_FN static T set1(float v) { return _mm_set1_ps(v); }
  TERVANE_LANE_FN static T zero() { return _mm_setzero_ps(); }
  TERVANE_LANE_FN static T add(T a, T b) { return _mm_add_ps(a, b); }
  TERVANE_LANE_FN static T sub(T a, T b) { return _mm_sub_ps(a, b); }
  TERVANE_LANE_FN static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  TERVANE_LANE_FN static T div(T a, T b) { return _mm_div_ps(a, b); }
  // For maxps and minps, when either operand is NaN the second operand is returned, so max(h,
  // bound) yields the bound for a NaN h.
  TERVANE_LANE_FN static T max(T a, T b) { return _mm_max_ps(a, b); }
  TERVANE_LANE_FN static T min(T a, T b) { return _mm_min_ps(a, b); }
  TERVANE_LANE_FN static T fmadd(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
  TERVANE_LANE_FN static T fnmadd(T a, T b, T c) { return _mm_fnmadd_ps(a, b, c); }
  TERVANE_LANE_FN static T and_(T a, T b) { return _mm_and_ps(a, b); }
  TERVANE_LANE_FN static T andnot(T a, T b) { return _mm_andnot_ps(a, b); }
  TERVANE_LANE_FN static T or_(T a, T b) { return _mm_or_ps(a, b); }
  TERVANE_LANE_FN static T xor_(T a, T b) { return _mm_xor_ps(a, b); }
  TERVANE_LANE_FN static T eq(T a, T b) { return _mm_cmpeq_ps(a, b); }
  // Ordered comparisons: a NaN in either operand gives a false lane.
  TERVANE_LANE_FN static T ge(T a, T b) { return _mm_cmpge_ps(a, b); }
  TERVANE_LANE_FN static T le(T a, T b) { return _mm_cmple_ps(a, b); }
  // Collects each lane's sign bit, so a comparison result becomes a bit mask with lane 0 in bit 0.
  TERVANE_LANE_FN static int mask(T a) { return _mm_movemask_ps(a); }
  // Converts under the current MXCSR rounding mode, round-to-nearest-even by default, so 2.5f
  // gives 2.
  TERVANE_LANE_FN static I round(T a) { return _mm_cvtps_epi32(a); }
  TERVANE_LANE_FN static T to_float(I n) { return _mm_cvtepi32_ps(n); }
  // Builds 2^n by placing n + 127 in the float exponent field; for example n = 3 gives 130 << 23,
  // the bits of 8.0f. The bits are a power of two only while n + 127 stays within 1..254.
  TERVANE_LANE_FN static T pow2(I n) {
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
  }
  // Interleaves (g, h) into four cells.
  TERVANE_LANE_FN static void store_cells(GradPair* out, T g, T h) {
    // Writes eight floats from out as g0 h0 g1 h1 g2 h2 g3 h3, so each GradPair must be two
    // adjacent floats, grad first, with no padding.
    float* dst = &out->grad;
    store(dst, _mm_unpacklo_ps(g, h));
    store(dst + 4, _mm_unpackhi_ps(g, h));
  }
};

// Eight float32 lanes in an AVX register, with the same operations and per-lane arithmetic as V4.
struct V8 {
  using T = __m256;
  using I = __m256i;
  static constexpr int kFullMask = 0xFF;
  TERVANE_LANE_FN static T load(const float* p) { return _mm256_loadu_ps(p); }
  TERVANE_LANE_FN static void store(float* p, T a) { _mm256_storeu_ps(p, a); }
  // p on a 32-byte boundary.
  TERVANE_LANE_FN static void store_aligned(float* p, T a) { _mm256_store_ps(p, a); }
  TERVANE_LANE_FN static T set1(float v) { return _mm256_set1_ps(v); }
  TERVANE_LANE_FN static T zero() { return _mm256_setzero_ps(); }
  TERVANE_LANE_FN static T add(T a, T b) { return _mm256_add_ps(a, b); }
  TERVANE_LANE_FN static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  TERVANE_LANE_FN static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  TERVANE_LANE_FN static T div(T a, T b) { return _mm256_div_ps(a, b); }
  TERVANE_LANE_FN static T max(T a, T b) { return _mm256_max_ps(a, b); }
  TERVANE_LANE_FN static T min(T a, T b) { return _mm256_min_ps(a, b); }
  TERVANE_LANE_FN static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  TERVANE_LANE_FN static T fnmadd(T a, T b, T c) { return _mm256_fnmadd_ps(a, b, c); }
  TERVANE_LANE_FN static T and_(T a, T b) { return _mm256_and_ps(a, b); }
  TERVANE_LANE_FN static T andnot(T a, T b) { return _mm256_andnot_ps(a, b); }
  TERVANE_LANE_FN static T or_(T a, T b) { return _mm256_or_ps(a, b); }
  TERVANE_LANE_FN static T xor_(T a, T b) { return _mm256_xor_ps(a, b); }
  // The _OQ predicates are ordered and quiet, so NaN lanes compare false, matching V4's
  // comparisons.
  TERVANE_LANE_FN static T eq(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  TERVANE_LANE_FN static T ge(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  TERVANE_LANE_FN static T le(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
  TERVANE_LANE_FN static int mask(T a) { return _mm256_movemask_ps(a); }
  TERVANE_LANE_FN static I round(T a) { return _mm256_cvtps_epi32(a); }
  TERVANE_LANE_FN static T to_float(I n) { return _mm256_cvtepi32_ps(n); }
  TERVANE_LANE_FN static T pow2(I n) {
    return _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
  }
  // Unpacking works inside each 128-bit half, so the two halves must be regrouped before storing.
  TERVANE_LANE_FN static void store_cells(GradPair* out, T g, T h) {
    float* dst = &out->grad;
    const T lo = _mm256_unpacklo_ps(g, h);  // cells 0, 1 | 4, 5
    const T hi = _mm256_unpackhi_ps(g, h);  // cells 2, 3 | 6, 7
    // Selector 0x20 joins the low halves of lo and hi (cells 0 to 3); 0x31 joins their high halves
    // (cells 4 to 7).
    store(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
    store(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
};

// Four float64 lanes; each operation rounds like its scalar twin (no contraction).
struct D4 {
  using T = __m256d;
  TERVANE_LANE_FN static T load(const double* p) { return _mm256_loadu_pd(p); }
  TERVANE_LANE_FN static void store(double* p, T a) { _mm256_storeu_pd(p, a); }
  TERVANE_LANE_FN static T set1(double v) { return _mm256_set1_pd(v); }
  TERVANE_LANE_FN static T zero() { return _mm256_setzero_pd(); }
  TERVANE_LANE_FN static T add(T a, T b) { return _mm256_add_pd(a, b); }
  TERVANE_LANE_FN static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
  TERVANE_LANE_FN static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
  TERVANE_LANE_FN static T div(T a, T b) { return _mm256_div_pd(a, b); }
  TERVANE_LANE_FN static T eq(T a, T b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  // One bit per float64 lane, so a result with all lanes true is 0xF.
  TERVANE_LANE_FN static int mask(T a) { return _mm256_movemask_pd(a); }
};

// exp_approx on every lane.
template <class V>
TERVANE_LANE_FN typename V::T vector_exp(typename V::T x) {
  using namespace vexp;
  // n is x times kLog2e rounded to an integer; it becomes the power of two applied at the end.
  const typename V::I n = V::round(V::mul(x, V::set1(kLog2e)));
  const typename V::T nf = V::to_float(n);
  // The remainder is formed in two fused steps with the kLn2Hi and kLn2Lo pair: r = x − n·kLn2Hi,
  // then r + n·kLn2Lo.
  typename V::T r = V::fnmadd(nf, V::set1(kLn2Hi), x);
  r = V::fmadd(nf, V::set1(kLn2Lo), r);
  const typename V::T s = V::mul(r, r);
  // Evaluates in pairs: a = 1 + r + s·(0.5 + kC3·r) and b = (kC4 + kC5·r) + s·(kC6 + kC7·r), where
  // s = r².
  const typename V::T a =
      V::fmadd(s, V::fmadd(r, V::set1(kC3), V::set1(0.5f)), V::add(V::set1(1.0f), r));
  const typename V::T b =
      V::fmadd(s, V::fmadd(r, V::set1(kC7), V::set1(kC6)), V::fmadd(r, V::set1(kC5), V::set1(kC4)));
  // p = a + s²·b, the full polynomial 1 + r + 0.5r² + kC3·r³ + … + kC7·r⁷.
  const typename V::T p = V::fmadd(V::mul(s, s), b, a);
  // The scale is exact only while pow2's exponent stays in range.
  return V::mul(p, V::pow2(n));
}

}  // namespace tervane::simd::lanes
#endif
