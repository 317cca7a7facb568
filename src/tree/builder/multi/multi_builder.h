#pragma once
// The multi-output tree builder: grows one tree whose leaves hold a vector of values, one
// per model output, from binned data. Splits maximise the gain summed over the gradient
// columns; nodes are taken depth by depth (at most 256 at a time) or best first.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "config/params.h"
#include "data/ghist_index.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/multi/grow.h"
#include "tree/builder/shared.h"
#include "tree/reg_tree.h"
#include "tree/sampler.h"

namespace tervane::tree::builder::multi {

struct MultiTree {
  RegTree tree;                  // vector leaves of the leaf width; scalar values stay 0
  std::vector<LeafRows> leaves;  // by node id
};

class MultiTreeBuilder {
 public:
  // `params` must outlive the builder.
  explicit MultiTreeBuilder(const config::TrainingParams& params);
  // With a config already derived (its params must outlive the builder).
  explicit MultiTreeBuilder(BuilderConfig config) : config_(std::move(config)) {}

  // Grows the tree of `rows` (ids into the index and the gradient matrices). Leaf vectors
  // hold unscaled Newton weights: the growth-time weights, or the leaf gradients' weights
  // when those are given. Panics when the gradients do not fit the index's rows, when the
  // leaf width is below 2, or when it differs from the split width without leaf gradients.
  MultiTree build(const data::GHistIndex& index, const MultiGradients& gradients,
                  std::span<const std::uint32_t> rows, ColumnSampler& sampler) const;

 private:
  BuilderConfig config_;
};

}  // namespace tervane::tree::builder::multi
