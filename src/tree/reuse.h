#pragma once
// Feature-reuse penalties: a split on a feature no tree has used pays the feature penalty
// plus the threshold penalty, a used feature with a new threshold or category set pays the
// threshold penalty, a known one pays nothing. ReuseSet records a training run's trees;
// HistReuse is one histogram tree's view of it, with per-bin flags for numeric splits.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "tree/gain.h"
#include "tree/reg_tree.h"

namespace tervane::tree {

class CategoricalPenalty {
 public:
  virtual ~CategoricalPenalty() = default;
  // The penalty of splitting `feature` by this category set; the caller subtracts it, as
  // f32, from an f32 gain. Panics on a feature out of range.
  virtual double categorical_penalty(std::uint32_t feature,
                                     std::span<const std::uint32_t> codes) const = 0;
};

using CategorySets = std::vector<std::set<std::vector<std::uint32_t>>>;

// The bit pattern under which a missingness split (threshold: lowest finite f32) is recorded.
inline constexpr std::uint32_t kMissingThresholdBits = 0xff7fffffu;

class ReuseSet final : public CategoricalPenalty {
 public:
  // Nothing when both penalties are 0; otherwise a set holding the given trees.
  static std::optional<ReuseSet> from_params(std::uint64_t n_features,
                                             std::span<const RegTree> trees,
                                             double toad_penalty_feature,
                                             double toad_penalty_threshold);

  // Records every split of the tree, in node order. Panics on a feature or category range
  // out of range.
  void record_tree(const RegTree& tree);

  double categorical_penalty(std::uint32_t feature,
                             std::span<const std::uint32_t> codes) const override;

  // The records of the listed features only (ascending), feature i being listed[i].
  ReuseSet select(std::span<const std::uint32_t> listed) const;

  std::vector<std::uint8_t> feature_used;
  std::vector<std::set<std::uint32_t>> thresholds;  // f32 bit patterns per feature
  CategorySets category_sets;                       // canonical sets per feature
  float feature_penalty = 0.0f;
  float threshold_penalty = 0.0f;
};

class HistReuse final : public CategoricalPenalty {
 public:
  // The view of `reuse` for a tree grown on `index`; panics when their feature counts differ.
  HistReuse(const ReuseSet& reuse, const data::GHistIndex& index);

  // Penalty of a numeric split of `feature` after global bin `bin`, or on missingness.
  float bin_penalty(std::uint32_t feature, std::uint64_t bin) const;
  float missing_penalty(std::uint32_t feature) const;

  double categorical_penalty(std::uint32_t feature,
                             std::span<const std::uint32_t> codes) const override;

  // Marks an applied split so later nodes of the tree see it: the feature becomes used; a
  // Bin split marks its bin, Missing and Value mark the feature's missingness split, a
  // category set joins the feature's sets. Called on the growth thread only.
  void mark_split(std::uint32_t feature, const Condition& condition);

  std::span<const std::uint8_t> feature_used() const noexcept { return feature_used_; }

 private:
  float unused_feature_penalty() const noexcept { return feature_penalty_ + threshold_penalty_; }
  void check_feature(std::uint32_t feature) const;

  std::vector<std::uint8_t> feature_used_;
  std::vector<std::uint8_t> bin_used_;
  std::vector<std::uint8_t> missing_used_;
  mutable std::mutex category_lock_;
  CategorySets category_sets_;  // guarded by category_lock_
  float feature_penalty_;
  float threshold_penalty_;
};

}  // namespace tervane::tree
