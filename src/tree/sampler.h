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

// Which features at the positions `tracked` (ascending indexes into `features`) draw would
// choose, as indexes into `tracked`, ascending; the generator advances as draw advances it.
// Nothing when draw keeps all. Time follows the features' count, without draw's copies.
std::optional<std::vector<std::uint32_t>> draw_tracked(Rng& rng,
                                                       std::optional<std::span<const float>> weights,
                                                       std::span<const std::uint32_t> features,
                                                       float fraction,
                                                       std::span<const std::uint32_t> tracked);

class ColumnSampler {
 public:
  // Panics when weights are given for another number of features. The weights are read, not
  // copied: they must outlive the sampler.
  ColumnSampler(std::uint64_t n_features, std::optional<std::span<const float>> feature_weights,
                std::uint64_t seed, double colsample_bytree, double colsample_bylevel,
                double colsample_bynode);

  // The features of one node at `depth` (root 0). Advances the generator whenever a level or
  // node fraction below 1 draws, so results depend on the order nodes are sampled in.
  FeatureSet sample(std::uint64_t depth);

  // From now on nodes are handed only the listed features (ascending, as the sampler numbers
  // them), each renumbered by its place in the list: a tree grown on an index of the filled
  // columns of a wider table. The draws stay those over every feature.
  void renumber(SharedFeatures listed);

  // A sampler whose every node sees exactly `features` (no column sampling).
  static ColumnSampler over(std::span<const std::uint32_t> features, std::uint64_t seed);

  std::uint64_t seed() const noexcept { return seed_; }
  float colsample_bylevel() const noexcept { return colsample_bylevel_; }
  float colsample_bynode() const noexcept { return colsample_bynode_; }
  // The features every node samples within, numbered as nodes are handed them.
  const SharedFeatures& tree_set();
  // How many features the tree's draw kept, before any renumbering.
  std::uint64_t drawn_tree_size() const noexcept {
    return tree_drawn_ ? tree_drawn_->size() : n_features_;
  }

 private:
  std::optional<std::span<const float>> weights() const { return feature_weights_; }
  // The tree's draw; every feature is listed only once a level draws from them.
  const SharedFeatures& tree_drawn();
  // A drawn set as nodes are handed it.
  SharedFeatures handed(const SharedFeatures& drawn) const;
  FeatureSet node_draw(std::uint64_t depth);

  // Per depth: the level's draw, and the same as nodes are handed it.
  std::vector<SharedFeatures> level_drawn_;
  std::vector<SharedFeatures> level_handed_;
  std::optional<std::span<const float>> feature_weights_;
  SharedFeatures tree_drawn_;   // null while the tree keeps every feature unlisted
  SharedFeatures tree_handed_;  // null until asked for
  SharedFeatures listed_;       // null: nodes are handed the drawn numbering
  std::uint64_t n_features_ = 0;
  Rng rng_;
  std::uint64_t seed_;
  float colsample_bylevel_;
  float colsample_bynode_;
};

}  // namespace tervane::tree
