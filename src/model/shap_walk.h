#pragma once
// The QuadratureTreeSHAP walk. Every root-to-leaf path carries a polynomial, kept as its
// values at the 8 rule nodes; going down an edge multiplies it by the edge's term
// (1 + x (z - 1), z the feature's path factor) and divides out the term the feature had
// higher up. Coming back up an edge, the subtree's values R give the edge's contribution
// A(z) - A(g), A(y) = sum_q R[q] (y - 1) / (1 + x_q (y - 1)). Both children of every node
// are walked, so a tree costs its size.
//
// The walk is iterative with one frame per level, so a deep tree needs heap, not stack.
// Walk<F, N> walks N rows side by side (lane by lane the same arithmetic as one row); the
// formulation F decides what an edge's return adds: Additive collects contributions,
// Interaction also pairs the edge with the other features on the path. The walk is
// compiled twice, in namespace base for any processor and in namespace avx2 for x86-64
// processors with AVX2 and FMA (simd::supports); both give the same bits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/shap_forest.h"
#include "model/shap_rule.h"
#include "panic.h"
#include "tree/categories.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tervane::model::shap {

// A path factor of a feature that is not on the path.
inline constexpr double kAbsent = -999.0;
inline constexpr std::uint32_t kNoEntry = std::numeric_limits<std::uint32_t>::max();

// Whether a value (NaN: missing) goes to the left child of a split node.
inline bool goes_left(const ShapNode& n, float x, const std::uint32_t* categories) {
  if (x != x) return n.default_left;
  if (!n.categorical) return x < n.threshold;
  const std::uint32_t code = tree::category_code(x);
  for (std::uint32_t i = n.cat_begin; i < n.cat_end; ++i) {
    if (categories[i] == code) return true;
  }
  return false;
}

// The first child is hot (taken by the row) when goes-left differs from the categorical flag.
inline bool first_hot(const ShapNode& n, float x, const std::uint32_t* categories) {
  return goes_left(n, x, categories) != n.categorical;
}

// A(y) in f64; 0 for y = 1.
inline double edge_sum_f64(const QuadratureRule& rule, const float* r, double y) {
  double sum = 0.0;
  if (y == 1.0) return sum;
  for (std::size_t q = 0; q < kRulePoints; ++q) {
    sum += static_cast<double>(r[q]) * (y - 1.0) / std::fma(static_cast<double>(rule.nodes[q]), y - 1.0, 1.0);
  }
  return sum;
}

// A(z) - A(g) in f64, for edges whose f32 sums overflow or turn NaN.
inline float edge_delta_f64(const QuadratureRule& rule, const float* r, double z, double g) {
  return static_cast<float>(edge_sum_f64(rule, r, z) - edge_sum_f64(rule, r, g));
}

// One edge on the current path of an interaction walk. An entry with a deeper entry of
// the same feature above it is shadowed: only a feature's top entry pairs with others.
struct PathEntry {
  double factor;           // the path factor the edge gave its feature
  std::uint32_t feature;
  std::uint32_t previous;  // the entry of the same feature this one shadows, or kNoEntry
};

namespace base {
#define TERVANE_WALK_FN inline
#define TERVANE_WALK_AVX2 0
#include "model/shap_walk.inc"
#undef TERVANE_WALK_AVX2
#undef TERVANE_WALK_FN
}  // namespace base

#if defined(__x86_64__)
namespace avx2 {
#define TERVANE_WALK_FN __attribute__((target("avx2,fma"))) inline
#define TERVANE_WALK_AVX2 1
#include "model/shap_walk.inc"
#undef TERVANE_WALK_AVX2
#undef TERVANE_WALK_FN
}  // namespace avx2
#endif

}  // namespace tervane::model::shap
