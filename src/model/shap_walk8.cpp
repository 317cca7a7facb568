/*
 * Runs the contribution walk of one tree for eight rows at once, one AVX2 lane per row. walk8
 * drives an explicit frame stack: child8 builds each edge's child polynomial and sets the
 * feature's path factor, and finish8, on the way back, adds the edge's A(z) - A(g) to the scratch,
 * restores the factor and folds the subtree's values into the parent. Lanes whose f32 arithmetic
 * overflows or turns NaN are redone in f64. explain8_avx2 clears the scratch, walks, and adds the
 * weighted sums to the output rows.
 */
#include "model/shap_walk8.h"

#include <cmath>

#include "model/shap_walk.h"
#include "panic.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define TV_AVX __attribute__((target("avx2,fma"), always_inline)) inline
#define TV_AVX_FN __attribute__((target("avx2,fma")))

namespace tervane::model::shap {
namespace {

constexpr std::size_t kQ = kRulePoints;

struct Rule8 {
  __m256 x[kQ];  // the rule's nodes, broadcast
  __m256 w[kQ];  // its weights
};

// All bits set in every lane, the true value of a compare mask.
TV_AVX __m256 ones() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
// True in lanes where |v| is below infinity; the ordered compare is false for NaN, so both
// infinities and NaN come out false.
TV_AVX __m256 finite(__m256 v) {
  return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), v), _mm256_set1_ps(INFINITY), _CMP_LT_OQ);
}
// Lane l set where bit l of `bits` is.
TV_AVX __m256 mask_of(int bits) {
  const __m256i b = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(bits), b), b));
}
// The same as mask_of for four double lanes, taken from bits 0 to 3.
TV_AVX __m256d mask_pd_of(int bits) {
  const __m256i b = _mm256_setr_epi64x(1, 2, 4, 8);
  return _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(bits), b), b));
}
// Rounds each half's four doubles to f32 and joins them, with lo in lanes 0-3.
TV_AVX __m256 to_ps(__m256d lo, __m256d hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}
// Bits of the lanes equal to exactly 1.0.
TV_AVX int ones_of(__m256d lo, __m256d hi) {
  const __m256d one = _mm256_set1_pd(1.0);
  return _mm256_movemask_pd(_mm256_cmp_pd(lo, one, _CMP_EQ_OQ)) |
         (_mm256_movemask_pd(_mm256_cmp_pd(hi, one, _CMP_EQ_OQ)) << 4);
}

// First-child-hot masks of a split node for the 8 rows.
TV_AVX __m256 hot_of(const ShapNode& n, const float* values, const std::uint32_t* cats) {
  // Category membership has no vector form, so each lane is tested with first_hot and packed into
  // a mask.
  if (n.categorical) {
    int bits = 0;
    for (int l = 0; l < 8; ++l) bits |= static_cast<int>(first_hot(n, values[8 * n.feature + l], cats)) << l;
    return mask_of(bits);
  }
  // For numeric splits the first child is the left one, taken when x < threshold; the ordered
  // compare is false for NaN, so missing lanes are overwritten with default_left.
  const __m256 x = _mm256_loadu_ps(values + 8 * static_cast<std::size_t>(n.feature));
  const __m256 lt = _mm256_cmp_ps(x, _mm256_set1_ps(n.threshold), _CMP_LT_OQ);
  const __m256 missing = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  return _mm256_blendv_ps(lt, n.default_left ? ones() : _mm256_setzero_ps(), missing);
}

// The child polynomial of the edge below `f` into `out`; records the feature's old and new
// factors in the frame and the new one in the path.
TV_AVX void child8(const QuadratureRule& rule, const Rule8& r8, Frame8& f, double* path, std::uint32_t feature,
                   float ratio, __m256 hot, float (*out)[8]) {
  // These are the feature's factors for the 8 rows; the old ones are kept in the frame so that
  // finish8 can restore the slot and subtract A(g).
  double* slot = path + 8 * static_cast<std::size_t>(feature);
  const __m256d o_lo = _mm256_loadu_pd(slot);
  const __m256d o_hi = _mm256_loadu_pd(slot + 4);
  _mm256_store_pd(f.old_factor, o_lo);
  _mm256_store_pd(f.old_factor + 4, o_hi);
  const bool present = slot[0] != kAbsent;  // the path is the same for every row
  const int hot_bits = _mm256_movemask_ps(hot);
  __m256 zf;
  __m256d z_lo;
  __m256d z_hi;
  __m256 of = _mm256_setzero_ps();
  // On the feature's first use on the path, z = 1 / ratio where the child is hot and 0 where it is
  // cold.
  if (!present) {
    zf = _mm256_and_ps(hot, _mm256_set1_ps(1.0f / ratio));
    z_lo = _mm256_cvtps_pd(_mm256_castps256_ps128(zf));
    z_hi = _mm256_cvtps_pd(_mm256_extractf128_ps(zf, 1));
  } else {
    // When the feature is already on the path, z = old factor / ratio, computed in f32 first.
    of = to_ps(o_lo, o_hi);
    const __m256 g = _mm256_div_ps(of, _mm256_set1_ps(ratio));
    __m256 zh = g;
    __m256d zh_lo = _mm256_cvtps_pd(_mm256_castps256_ps128(g));
    __m256d zh_hi = _mm256_cvtps_pd(_mm256_extractf128_ps(g, 1));
    const int fin = _mm256_movemask_ps(finite(g));
    // Where the f32 quotient overflows or is NaN, the f64 quotient replaces it in the double
    // factors kept by the path and the frame; the f32 copy used for the polynomial takes its
    // rounded value, which may still be infinite.
    if (fin != 0xFF) {
      const __m256d rr = _mm256_set1_pd(static_cast<double>(ratio));
      const __m256d q_lo = _mm256_div_pd(o_lo, rr);
      const __m256d q_hi = _mm256_div_pd(o_hi, rr);
      zh_lo = _mm256_blendv_pd(q_lo, zh_lo, mask_pd_of(fin & 0xF));
      zh_hi = _mm256_blendv_pd(q_hi, zh_hi, mask_pd_of(fin >> 4));
      zh = _mm256_blendv_ps(to_ps(q_lo, q_hi), g, mask_of(fin));
    }
    // Cold lanes get factor 0 in both precisions.
    zf = _mm256_and_ps(hot, zh);
    z_lo = _mm256_and_pd(mask_pd_of(hot_bits & 0xF), zh_lo);
    z_hi = _mm256_and_pd(mask_pd_of(hot_bits >> 4), zh_hi);
  }
  // The new factor goes to the frame for finish8 and to the path for deeper edges of the same
  // feature.
  _mm256_store_pd(f.new_factor, z_lo);
  _mm256_store_pd(f.new_factor + 4, z_hi);
  _mm256_storeu_pd(slot, z_lo);
  _mm256_storeu_pd(slot + 4, z_hi);
  const __m256 one = _mm256_set1_ps(1.0f);
  // out[q] = poly[q] x (1 + x_q (z - 1)) per row, with one fused multiply-add per point.
  const __m256 zm1 = _mm256_sub_ps(zf, one);
  for (std::size_t q = 0; q < kQ; ++q) {
    _mm256_store_ps(out[q], _mm256_mul_ps(_mm256_load_ps(f.poly[q]), _mm256_fmadd_ps(r8.x[q], zm1, one)));
  }
  // A first use has no older term to divide out.
  if (!present) return;
  const __m256 om1 = _mm256_sub_ps(of, one);
  // An old factor of exactly 1 has term 1, so those lanes skip the division; the unordered compare
  // keeps NaN lanes in.
  const __m256 need = _mm256_cmp_ps(om1, _mm256_setzero_ps(), _CMP_NEQ_UQ);
  if (_mm256_movemask_ps(need) == 0) return;
  std::uint64_t bad = 0;
  for (std::size_t q = 0; q < kQ; ++q) {
    const __m256 p = _mm256_load_ps(out[q]);
    const __m256 d = _mm256_fmadd_ps(r8.x[q], om1, one);
    // Lanes where the product or the old term is not finite keep their product here and are
    // collected in `bad`, as bit 8q + l for point q and row l.
    const __m256 ok = _mm256_and_ps(finite(p), finite(d));
    _mm256_store_ps(out[q], _mm256_blendv_ps(p, _mm256_div_ps(p, d), _mm256_and_ps(need, ok)));
    bad |= static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_andnot_ps(ok, need))) << (8 * q);
  }
  // Each bad (point, row) pair is recomputed in f64 from the parent polynomial with the double
  // factors, then rounded once.
  for (; bad != 0; bad &= bad - 1) {
    const int bit = __builtin_ctzll(bad);
    const std::size_t q = static_cast<std::size_t>(bit) / 8, l = static_cast<std::size_t>(bit) % 8;
    const double x = rule.nodes[q];
    out[q][l] = static_cast<float>(static_cast<double>(f.poly[q][l]) * std::fma(f.new_factor[l] - 1.0, x, 1.0) /
                                   std::fma(f.old_factor[l] - 1.0, x, 1.0));
  }
}

// Back up the edge below `parent`: A(z) - A(g) per row into the scratch, the path factor
// restored, the subtree values joined to the parent's.
TV_AVX void finish8(const QuadratureRule& rule, const Rule8& r8, Frame8& parent, std::uint32_t feature,
                    const float (*r)[8], double* path, float* scratch) {
  // A(z) in f32 over the rule's points, where z is the factor this edge gave its feature.
  const __m256d z_lo = _mm256_load_pd(parent.new_factor);
  const __m256d z_hi = _mm256_load_pd(parent.new_factor + 4);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zm1 = _mm256_sub_ps(to_ps(z_lo, z_hi), one);
  __m256 a = _mm256_setzero_ps();
  for (std::size_t q = 0; q < kQ; ++q) {
    a = _mm256_add_ps(a, _mm256_div_ps(_mm256_mul_ps(_mm256_load_ps(r[q]), zm1), _mm256_fmadd_ps(r8.x[q], zm1, one)));
  }
  // Lanes with z exactly 1 get 0, matching edge_sum_f64.
  a = _mm256_andnot_ps(mask_of(ones_of(z_lo, z_hi)), a);
  const __m256d o_lo = _mm256_load_pd(parent.old_factor);
  const __m256d o_hi = _mm256_load_pd(parent.old_factor + 4);
  // A(g) is subtracted only when the feature was already on the path, and lanes whose old factor
  // is exactly 1 are skipped.
  const bool present = parent.old_factor[0] != kAbsent;
  if (present) {
    const __m256 gm1 = _mm256_sub_ps(to_ps(o_lo, o_hi), one);
    const __m256 skip = mask_of(ones_of(o_lo, o_hi));
    for (std::size_t q = 0; q < kQ; ++q) {
      const __m256 t = _mm256_div_ps(_mm256_mul_ps(_mm256_load_ps(r[q]), gm1), _mm256_fmadd_ps(r8.x[q], gm1, one));
      a = _mm256_sub_ps(a, _mm256_andnot_ps(skip, t));
    }
  }
  // Non-finite lanes are redone in f64 by edge_delta_f64 from their column of R; an absent feature
  // uses g = 1, whose A is 0.
  int bad = ~_mm256_movemask_ps(finite(a)) & 0xFF;
  if (bad != 0) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, a);
    for (; bad != 0; bad &= bad - 1) {
      const int l = __builtin_ctz(static_cast<unsigned>(bad));
      float column[kQ];
      for (std::size_t q = 0; q < kQ; ++q) column[q] = r[q][l];
      const double o = parent.old_factor[l];
      lanes[l] = edge_delta_f64(rule, column, parent.new_factor[l], present ? o : 1.0);
    }
    a = _mm256_load_ps(lanes);
  }
  // The edge's contribution adds to whatever earlier edges of the same feature left at that
  // feature.
  float* s = scratch + 8 * static_cast<std::size_t>(feature);
  _mm256_storeu_ps(s, _mm256_add_ps(_mm256_loadu_ps(s), a));
  // Restoring the old factor puts kAbsent back when this edge was the feature's first use.
  double* slot = path + 8 * static_cast<std::size_t>(feature);
  _mm256_storeu_pd(slot, o_lo);
  _mm256_storeu_pd(slot + 4, o_hi);
  // At stage 1 the first child has just returned, so its values start the node's sum; at stage 2
  // the second child's values are added.
  for (std::size_t q = 0; q < kQ; ++q) {
    const __m256 v = _mm256_load_ps(r[q]);
    _mm256_store_ps(parent.sub[q], parent.stage == 1 ? v : _mm256_add_ps(_mm256_load_ps(parent.sub[q]), v));
  }
}

TV_AVX void walk8(const QuadratureRule& rule, const ShapTree& tree, const float* values, double* path,
                  float* scratch, std::vector<Frame8>& frames) {
  const ShapNode* nodes = tree.nodes.data();
  const std::uint32_t* cats = tree.categories.data();
  // The walk takes one frame per level, from the root down to a deepest split, so max_depth + 1
  // frames are needed.
  TERVANE_CHECK(frames.size() > tree.max_depth, "walk frames shallower than the tree");
  Rule8 r8;
  for (std::size_t q = 0; q < kQ; ++q) {
    r8.x[q] = _mm256_set1_ps(rule.nodes[q]);
    r8.w[q] = _mm256_set1_ps(rule.weights[q]);
  }
  alignas(32) float leaf[kQ][8];
  Frame8* fr = frames.data();
  fr[0].node = 0;
  fr[0].stage = 0;
  // The root starts with the constant polynomial 1 and full reach.
  for (std::size_t q = 0; q < kQ; ++q) _mm256_store_ps(fr[0].poly[q], _mm256_set1_ps(1.0f));
  _mm256_store_ps(fr[0].reach, _mm256_set1_ps(1.0f));
  _mm256_store_ps(fr[0].hot, hot_of(nodes[0], values, cats));
  std::size_t top = 0;
  for (;;) {
    Frame8& f = fr[top];
    const ShapNode& n = nodes[f.node];
    // When both children are done, the frame's summed values go back up the edge from its parent,
    // or the walk ends at the root.
    if (f.stage == 2) {
      if (top == 0) return;
      --top;
      finish8(rule, r8, fr[top], nodes[fr[top].node].feature, f.sub, path, scratch);
      continue;
    }
    // Stage 0 takes the first child and stage 1 the second; the stage is advanced before the child
    // is walked so that finish8 knows which child returned.
    const bool second = f.stage == 1;
    ++f.stage;
    const std::int32_t c = second ? n.second : n.first;
    const float ratio = second ? n.second_ratio : n.first_ratio;
    const ShapNode& cn = nodes[c];
    // The second child is hot exactly where the first is cold.
    const __m256 hot = second ? _mm256_xor_ps(_mm256_load_ps(f.hot), ones()) : _mm256_load_ps(f.hot);
    // Reach is the product of the cover shares along the path to the child.
    const __m256 reach = _mm256_mul_ps(_mm256_load_ps(f.reach), _mm256_set1_ps(ratio));
    // A leaf needs no frame: its values R[q] = poly x leaf_value x reach x w_q are built in place
    // and the edge is finished at once.
    if (cn.is_leaf()) {
      child8(rule, r8, f, path, n.feature, ratio, hot, leaf);
      const __m256 scaled = _mm256_mul_ps(_mm256_set1_ps(cn.leaf_value), reach);
      for (std::size_t q = 0; q < kQ; ++q) {
        _mm256_store_ps(leaf[q], _mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(leaf[q]), scaled), r8.w[q]));
      }
      finish8(rule, r8, f, n.feature, leaf, path, scratch);
      continue;
    }
    // An inner child gets the next frame, and its polynomial is written straight into it.
    Frame8& cf = fr[top + 1];
    child8(rule, r8, f, path, n.feature, ratio, hot, cf.poly);
    cf.node = c;
    cf.stage = 0;
    _mm256_store_ps(cf.reach, reach);
    _mm256_store_ps(cf.hot, hot_of(cn, values, cats));
    ++top;
  }
}

}  // namespace

TV_AVX_FN void explain8_avx2(const QuadratureRule& rule, const ShapTree& tree, float weight, const float* values,
                             double* path, float* scratch, std::vector<Frame8>& frames, float* out,
                             std::size_t row_stride) {
  // Only the tree's features are cleared, so the scratch at other features keeps what it held.
  for (const std::uint32_t f : tree.features) _mm256_storeu_ps(scratch + 8 * static_cast<std::size_t>(f), _mm256_setzero_ps());
  walk8(rule, tree, values, path, scratch, frames);
  // tree.columns[i] maps the scratch row of feature i, whether a column or a slot, back to its
  // output column; each row's sum is added with one fused multiply-add.
  for (std::size_t i = 0; i < tree.features.size(); ++i) {
    const float* s = scratch + 8 * static_cast<std::size_t>(tree.features[i]);
    for (std::size_t l = 0; l < 8; ++l) {
      float& o = out[l * row_stride + tree.columns[i]];
      o = std::fma(s[l], weight, o);
    }
  }
}

}  // namespace tervane::model::shap

#else

namespace tervane::model::shap {

// Builds that are not x86-64 keep the symbol, but it panics if it is called.
void explain8_avx2(const QuadratureRule&, const ShapTree&, float, const float*, double*, float*,
                   std::vector<Frame8>&, float*, std::size_t) {
  panic("the AVX2 walk runs on x86-64 only");
}

}  // namespace tervane::model::shap

#endif
