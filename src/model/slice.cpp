/*
 * Builds a new model from a subset of another model's boosting rounds. Linear models, a zero step
 * and ranges that resolve to no rounds are rejected first, and the requested rounds are resolved
 * by the model's own iteration resolver. A model with shrinkage is handed to shrunk_prefix, which
 * needs the whole prefix. Any other model gets a copy of each selected round's block of
 * trees_per_round trees, plus the tree weights of the same rounds.
 */
#include "model/slice.h"

#include <fmt/format.h>

#include <vector>

#include "error.h"

namespace tervane::model {

BoostedModel slice(const BoostedModel& model, std::uint64_t begin, std::uint64_t end, std::uint64_t step) {
  if (model.linear) {
    throw TervaneError::incompatible_model("slice", "gblinear models have no boosting iterations to slice");
  }
  if (step == 0) throw TervaneError::invalid_parameter("slice", "step must be at least 1");
  const RoundRange range = model.resolve_iterations(Iterations::rounds(begin, end), "slice");
  if (range.start == range.end) {
    throw TervaneError::invalid_parameter(
        "slice", fmt::format("empty slice {}..{} is not allowed", range.start, range.end));
  }
  if (model.shrinkage) {
    if (step != 1 || range.start != 0) {
      throw TervaneError::incompatible_model(
          "slice", "a model trained with model shrinkage slices to prefixes only (`..k`, step 1)");
    }
    return model.shrunk_prefix(*model.shrinkage, range.end);
  }
  // Counted rather than stepped, so that a step near 2^64 cannot wrap past the end.
  const std::uint64_t count = (range.end - range.start - 1) / step + 1;
  const std::uint64_t per_round = model.trees_per_round();
  std::vector<tree::RegTree> trees;
  trees.reserve(count * per_round);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Round r's trees sit at indices r * per_round up to (r + 1) * per_round. With 3 trees per
    // round, round 5 copies trees 15, 16 and 17.
    const std::uint64_t first = (range.start + i * step) * per_round;
    for (std::uint64_t t = first; t < first + per_round; ++t) trees.push_back(model.trees()[t]);
  }
  BoostedModel out = model.with_trees(std::move(trees));
  // The weights are selected with the same start, end and step as the trees, so weight i still
  // belongs to tree i of the new model.
  out.tree_weights = model.tree_weights.select(RoundSelection{range.start, range.end, step}, per_round);
  return out;
}

}  // namespace tervane::model
