#pragma once
// One tree block of a LightGBM text model as a RegTree with the same predictions. Internal
// nodes come first in file order, then the leaves. LightGBM sends a value left when
// x <= threshold (float64); tervane when x < split_cond (float32): the threshold becomes
// the smallest float32 above it. Failures are ModelFormat errors whose message the model
// reader prefixes with the tree's index.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tree/reg_tree.h"

namespace tervane::model::lightgbm {

enum class TreeKey : std::uint8_t {
  NumLeaves, NumCat, SplitFeature, SplitGain, Threshold, DecisionType, LeftChild, RightChild,
  LeafValue, LeafWeight, LeafCount, InternalValue, InternalWeight, InternalCount, CatBoundaries,
  CatThreshold, IsLinear, Shrinkage, LeafConst, NumFeatures, LeafFeatures, LeafCoeff,
};
inline constexpr std::size_t kTreeKeys = 22;

std::string_view key_name(TreeKey key) noexcept;
// The key of a tree line, or nothing for an unknown one.
std::optional<TreeKey> tree_key(std::string_view name) noexcept;

// The value texts of one tree block, slices of the model text.
struct TreeFields {
  std::array<std::optional<std::string_view>, kTreeKeys> values;

  const std::optional<std::string_view>& get(TreeKey key) const noexcept {
    return values[static_cast<std::size_t>(key)];
  }
};

tree::RegTree convert_tree(const TreeFields& fields, std::uint64_t n_features);

// A float32 split equivalent to LightGBM's `x <= threshold` (which reads |x| <= 1e-35 as 0)
// under a missing type (0 none, 1 zero, 2 NaN); `swap` tells that the children must be
// exchanged.
struct NumericSplit {
  float split_cond;
  bool default_left;
  bool swap;
};
NumericSplit numeric_split(std::uint32_t missing_type, bool default_left, double threshold);

}  // namespace tervane::model::lightgbm
