#pragma once
// Feature sampling for one tree: a set drawn once per tree, narrowed once per depth and again
// per node, uniformly or by feature weights (exponential keys). Sets are shared by reference
// count so that the common unsampled case hands every node the tree set without copying.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rng.h"

namespace tervane::tree {

using SharedFeatures = std::shared_ptr<const std::vector<std::uint32_t>>;

// A node's features, ascending: owned, or shared with the sampler's caches.
class FeatureSet {
 public:
  explicit FeatureSet(std::vector<std::uint32_t> owned) : set_(std::move(owned)) {}
  explicit FeatureSet(SharedFeatures shared) : set_(std::move(shared)) {}

  std::span<const std::uint32_t> features() const noexcept {
    if (const auto* owned = std::get_if<std::vector<std::uint32_t>>(&set_)) return *owned;
    return *std::get<SharedFeatures>(set_);
  }
  bool is_shared() const noexcept { return set_.index() == 1; }

 private:
  std::variant<std::vector<std::uint32_t>, SharedFeatures> set_;
};

// Draws trunc(fraction x n) features (at least 1) without replacement, returned sorted
// ascending; nothing (keep all) when the list is empty or the fraction is at least 1.
// Panics when a listed feature has no weight.
std::optional<std::vector<std::uint32_t>> draw(Rng& rng, std::optional<std::span<const float>> weights,
                                               std::span<const std::uint32_t> features,
                                               float fraction);

class ColumnSampler {
 public:
  // Panics when weights are given for another number of features.
  ColumnSampler(std::uint64_t n_features, std::optional<std::span<const float>> feature_weights,
                std::uint64_t seed, double colsample_bytree, double colsample_bylevel,
                double colsample_bynode);

  // The features of one node at `depth` (root 0). Advances the generator whenever a level or
  // node fraction below 1 draws, so results depend on the order nodes are sampled in.
  FeatureSet sample(std::uint64_t depth);

  // A sampler whose every node sees exactly `features` (no column sampling).
  static ColumnSampler over(std::span<const std::uint32_t> features, std::uint64_t seed);

  std::uint64_t seed() const noexcept { return seed_; }
  float colsample_bylevel() const noexcept { return colsample_bylevel_; }
  float colsample_bynode() const noexcept { return colsample_bynode_; }
  const SharedFeatures& tree_set() const noexcept { return tree_set_; }

 private:
  std::optional<std::span<const float>> weights() const;

  std::vector<SharedFeatures> level_cache_;
  std::optional<std::vector<float>> feature_weights_;
  SharedFeatures tree_set_;
  Rng rng_;
  std::uint64_t seed_;
  float colsample_bylevel_;
  float colsample_bynode_;
};

}  // namespace tervane::tree
