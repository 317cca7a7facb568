#pragma once
// The contribution walk of 8 rows at once with AVX2/FMA: one vector lane per row, so the
// sums over the rule's points run in the same order as in the one-row walk and every lane
// gets exactly the one-row walk's bits. Only for processors with AVX2 and FMA
// (simd::supports); elsewhere Walk<Additive<8>, 8> serves.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/shap_forest.h"
#include "model/shap_rule.h"

namespace tervane::model::shap {

// One level of the 8-row walk, point-major (row l of point q at [q][l]).
struct alignas(32) Frame8 {
  float poly[kRulePoints][8];
  float sub[kRulePoints][8];
  float reach[8];
  float hot[8];  // all bits set where the first child is hot
  double old_factor[8];
  double new_factor[8];
  std::int32_t node;
  std::uint8_t stage;
};

// Explains one tree (not a single leaf) for 8 rows: clears the scratch at the tree's
// features, walks, and adds weight x scratch at feature f to out[l * row_stride + its
// column] (fused, f32) for each feature f of the tree and row l. values, path and scratch are feature-major
// (feature f of row l at 8 f + l); every path factor is kAbsent before and after. frames
// holds at least max_depth + 1 levels.
void explain8_avx2(const QuadratureRule& rule, const ShapTree& tree, float weight, const float* values,
                   double* path, float* scratch, std::vector<Frame8>& frames, float* out, std::size_t row_stride);

}  // namespace tervane::model::shap
