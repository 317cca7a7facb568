/*
 * Re-estimates the leaf values of a Boulevard or EBM-Boulevard model on new labelled rows.
 * honest_refit validates the input, predicts each row's leaf in every tree as one row-major rows ×
 * trees matrix, and copies the model. It then replays the training recursion through
 * refit_boulevard or refit_ebm, whose bodies rewrite leaf values in that copy. The same leaf
 * matrix then feeds update_covers. row_sample draws each tree's subsample from the rng the
 * recursion hands to the body.
 */
#include "inference/refit.h"

#include <algorithm>
#include <cmath>

#include "ebm/term_grid.h"
#include "error.h"
#include "inference/boulevard.h"
#include "model/model.h"
#include "panic.h"
#include "training/boulevard_recursion.h"

namespace tervane::inference::refit {
namespace {

using training::boulevard::Offsets;
using training::boulevard::Outputs;

// The Boulevard round body: refits the call's trees T K + s + i from their offsets.
struct BoulevardBody {
  // A reference into the model copy, so the const operator() can still rewrite leaf values.
  std::vector<tree::RegTree>& trees;
  // Row j's leaf in tree t is at j * n_trees + t.
  std::span<const std::uint32_t> leaves;  // n x tree count
  std::span<const float> labels;
  std::uint64_t n;
  std::uint64_t per_round;
  double subsample;
  double reg_lambda;
  float intercept;

  // Offset i belongs to tree round * per_round + slot + i; with per_round 3, round 2, slot 0 and i
  // 1 that is tree 7. Each leaf becomes the sum of (label − intercept − offset) over its sampled
  // rows divided by reg_lambda + count. Sampled residuals 1.0 and 0.5 with reg_lambda 1 give 1.5 /
  // 3 = 0.5.
  Outputs operator()(const Offsets& offsets, Rng& rng, std::uint64_t round, std::uint64_t slot) const {
    const std::uint64_t n_trees = trees.size();
    Outputs outputs;
    outputs.reserve(offsets.size());
    for (std::uint64_t i = 0; i < offsets.size(); ++i) {
      // The masks are drawn from the shared rng in offset order, so that order fixes which rows
      // each tree sees.
      const std::vector<std::uint8_t> mask = row_sample(n, rng, subsample);
      const std::uint64_t t = round * per_round + slot + i;
      TERVANE_CHECK(t < n_trees, "refit: tree index past the model");
      tree::RegTree& tree = trees[t];
      const std::vector<double>& o = offsets[i];
      TERVANE_CHECK(o.size() >= n, "refit: offset shorter than the rows");
      std::vector<double> sums(tree.nodes.size(), 0.0);
      std::vector<std::uint64_t> counts(tree.nodes.size(), 0);
      const double b = static_cast<double>(intercept);
      for (std::uint64_t j = 0; j < n; ++j) {
        if (mask[j] == 0) continue;
        const std::uint32_t leaf = leaves[j * n_trees + t];
        TERVANE_CHECK(leaf < tree.nodes.size(), "refit: leaf id past the tree");
        sums[leaf] += (static_cast<double>(labels[j]) - b) - o[j];
        ++counts[leaf];
      }
      // The denom > 0 test keeps a leaf with reg_lambda 0 and no sampled rows at 0 instead of NaN.
      // Split nodes are left as they are.
      for (std::uint64_t id = 0; id < tree.nodes.size(); ++id) {
        if (!tree.nodes[id].is_leaf()) continue;
        const double denom = reg_lambda + static_cast<double>(counts[id]);
        tree.nodes[id].leaf_value = static_cast<float>(denom > 0.0 ? sums[id] / denom : 0.0);
      }
      std::vector<float> out(n);
      // Every row, sampled or not, reports its leaf's new unscaled value to the recursion.
      for (std::uint64_t j = 0; j < n; ++j) out[j] = tree.nodes[leaves[j * n_trees + t]].leaf_value;
      outputs.push_back(std::move(out));
    }
    return outputs;
  }
};

void refit_boulevard(model::BoostedModel& out, const BoulevardInfo& info, const data::DMatrix& values,
                     std::span<const std::uint32_t> leaves) {
  const std::vector<float>& y = *values.labels();
  const std::uint64_t n = values.n_rows();
  // at(0) throws when the model has no base score.
  float intercept = out.base_score.at(0);
  if (info.intercept_from_labels) {
    double sum = -0.0;
    for (std::uint64_t j = 0; j < n; ++j) sum += static_cast<double>(y[j]);
    intercept = static_cast<float>(sum / static_cast<double>(n));
  }
  const std::uint64_t per_round = out.trees_per_round();
  std::vector<tree::RegTree>& trees = out.trees_mut();
  // The tree count must be a whole number of rounds, because tree indices are derived from round
  // and slot.
  TERVANE_CHECK(per_round > 0 && trees.size() % per_round == 0, "refit: the model holds a partial round");
  const std::uint64_t rounds = trees.size() / per_round;

  training::boulevard::RecursionSettings settings;
  settings.truncation = info.truncation;
  settings.dropout = info.dropout;
  settings.learning_rate = info.learning_rate;
  settings.parallel_trees = per_round;
  settings.seed = info.seed;
  settings.seed_tag = training::boulevard::kRefitTag;
  training::boulevard::Recursion recursion(settings, n);
  const BoulevardBody body{trees, leaves, y, n, per_round, info.subsample, info.reg_lambda, intercept};
  for (std::uint64_t r = 0; r < rounds; ++r) recursion.step(body);

  // The factor is applied only after all rounds. The recursion therefore saw unscaled leaf values
  // throughout the replay.
  const float factor =
      static_cast<float>(training::boulevard::boulevard_factor(recursion.rate(), per_round, rounds));
  for (tree::RegTree& t : trees) t.scale_leaves(factor);
  out.base_score.assign(1, intercept);
}

// The EBM path: each stage replayed on `values` with one tree per term and round, every
// refitted term tree centred on `values`; a later stage's residuals are taken against the
// refitted earlier one.
float refit_ebm(model::BoostedModel& out, const data::DMatrix& values, std::span<const std::uint32_t> leaves) {
  // The EBM record is validated against the model before its stages index the trees.
  const ebm::EbmInfo& record = *out.ebm;
  record.validate(out);
  const ebm::EbmBoulevard& b = *record.boulevard;
  const std::vector<float>& y = *values.labels();
  const std::uint64_t n = values.n_rows();
  double sum = -0.0;
  for (std::uint64_t j = 0; j < n; ++j) sum += static_cast<double>(y[j]);
  const float intercept = static_cast<float>(sum / static_cast<double>(n));
  // base holds each row's intercept plus the scaled contributions of the stages already refitted.
  std::vector<double> base(n, static_cast<double>(intercept));
  const std::vector<ebm::Stage> stages = record.stages();
  std::vector<tree::RegTree>& trees = out.trees_mut();
  const std::uint64_t n_trees = trees.size();
  for (const ebm::Stage& stage : stages) {
    const std::uint64_t k_terms = stage.terms_end - stage.terms_begin;
    training::boulevard::RecursionSettings settings;
    settings.learning_rate = b.learning_rate;
    settings.seed = 0;
    // XOR with the stage index gives each stage its own tag, so no two stages reuse a stream.
    settings.seed_tag = stage.index ^ training::boulevard::kRefitTag;
    training::boulevard::Recursion recursion(settings, n);
    std::vector<double> total(n, 0.0);
    // Only offsets[0] is used. Term k of round r is tree trees_begin + r * k_terms + k, so with
    // k_terms 3, round 2 and k 1 that is trees_begin + 7. Every term tree in a round fits the same
    // residual y − base − o, not the other terms' outputs.
    const auto body = [&](const Offsets& offsets, Rng& rng, std::uint64_t round, std::uint64_t) {
      TERVANE_CHECK(!offsets.empty() && offsets[0].size() >= n, "refit: offset shorter than the rows");
      const std::vector<double>& o = offsets[0];
      std::vector<double> round_sum(n, 0.0);
      for (std::uint64_t k = 0; k < k_terms; ++k) {
        const std::uint64_t t = stage.trees_begin + round * k_terms + k;
        TERVANE_CHECK(t < n_trees, "refit: tree index past the model");
        tree::RegTree& tree = trees[t];
        const std::vector<std::uint8_t> mask = row_sample(n, rng, b.subsample);
        std::vector<double> sums(tree.nodes.size(), 0.0);
        std::vector<std::uint64_t> counts(tree.nodes.size(), 0);
        for (std::uint64_t j = 0; j < n; ++j) {
          if (mask[j] == 0) continue;
          const std::uint32_t leaf = leaves[j * n_trees + t];
          TERVANE_CHECK(leaf < tree.nodes.size(), "refit: leaf id past the tree");
          sums[leaf] += (static_cast<double>(y[j]) - base[j]) - o[j];
          ++counts[leaf];
        }
        // Values are computed for every node, but only leaves are written back below.
        std::vector<double> value(tree.nodes.size(), 0.0);
        for (std::uint64_t id = 0; id < tree.nodes.size(); ++id) {
          const double denom = b.reg_lambda + static_cast<double>(counts[id]);
          value[id] = denom > 0.0 ? sums[id] / denom : 0.0;
        }
        // Centring subtracts the row mean of the new values. Leaf values 2 on three rows and −1 on
        // one row give a mean of 1.25, so the leaves become 0.75 and −2.25.
        double mean = -0.0;
        for (std::uint64_t j = 0; j < n; ++j) mean += value[leaves[j * n_trees + t]];
        mean /= static_cast<double>(n);
        for (std::uint64_t id = 0; id < tree.nodes.size(); ++id) {
          if (tree.nodes[id].is_leaf()) tree.nodes[id].leaf_value = static_cast<float>(value[id] - mean);
        }
        for (std::uint64_t j = 0; j < n; ++j) {
          // The round sum uses the float-rounded centred values actually stored in the tree.
          round_sum[j] += static_cast<double>(tree.nodes[leaves[j * n_trees + t]].leaf_value);
        }
      }
      for (std::uint64_t j = 0; j < n; ++j) total[j] += round_sum[j];
      Outputs outputs(1, std::vector<float>(n));
      for (std::uint64_t j = 0; j < n; ++j) outputs[0][j] = static_cast<float>(round_sum[j]);
      return outputs;
    };
    for (std::uint64_t r = 0; r < stage.rounds; ++r) recursion.step(body);
    // Each stage scales by (1 + learning_rate) / rounds; with learning_rate 0.5 and 10 rounds that
    // is 0.15. base takes the same scale, so the next stage's residuals are measured against the
    // scaled refit.
    const double c = (1.0 + b.learning_rate) / static_cast<double>(std::max<std::uint64_t>(stage.rounds, 1));
    for (std::uint64_t t = stage.trees_begin; t < stage.trees_end; ++t) trees[t].scale_leaves(static_cast<float>(c));
    for (std::uint64_t j = 0; j < n; ++j) base[j] += c * total[j];
  }
  return intercept;
}

}  // namespace

// With fraction ≥ 1 or n = 0, no draw is made. Otherwise exactly n draws are made, plus one more
// when nothing was picked, so the rng advances by a varying amount.
std::vector<std::uint8_t> row_sample(std::uint64_t n, Rng& rng, double fraction) {
  std::vector<std::uint8_t> mask(n, 1);
  if (fraction >= 1.0 || n == 0) return mask;
  bool any = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    mask[i] = rng.next_f64() < fraction;
    any |= mask[i] != 0;
  }
  // Guarantees at least one sampled row, so a refit tree is never fitted on nothing.
  if (!any) mask[rng.below(n)] = 1;
  return mask;
}

void update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves) {
  const std::uint64_t n_trees = trees.size();
  if (n_trees == 0) return;
  // Any trailing entries short of a full row are ignored.
  const std::uint64_t n = leaves.size() / n_trees;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> order;
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    std::vector<tree::Node>& nodes = trees[t].nodes;
    counts.assign(nodes.size(), 0);
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint32_t leaf = leaves[j * n_trees + t];
      TERVANE_CHECK(leaf < nodes.size(), "update_covers: leaf id past the tree");
      ++counts[leaf];
    }
    // Parents before children in breadth-first order; children are summed in reverse.
    order.assign(1, 0);
    // The order.size() < nodes.size() test makes a cycle or a shared child throw instead of
    // growing the walk without end.
    for (std::uint64_t p = 0; p < order.size(); ++p) {
      const tree::Node& node = nodes[order[p]];
      if (node.is_leaf()) continue;
      for (const std::int32_t child : {node.left, node.right}) {
        TERVANE_CHECK(child >= 0 && static_cast<std::uint64_t>(child) < nodes.size() && order.size() < nodes.size(),
                      "update_covers: the tree is not a tree");
        order.push_back(static_cast<std::uint64_t>(child));
      }
    }
    // Walking the order backwards totals children before their parent. A split node's count is
    // replaced by the sum of its children.
    for (std::uint64_t p = order.size(); p-- > 0;) {
      const tree::Node& node = nodes[order[p]];
      if (!node.is_leaf()) counts[order[p]] = counts[node.left] + counts[node.right];
    }
    // Nodes not reachable from the root keep their old sum_hess.
    for (std::uint64_t id : order) nodes[id].sum_hess = static_cast<float>(counts[id]);
  }
}

model::BoostedModel honest_refit(const model::BoostedModel& model, const data::DMatrix& values) {
  // The EBM route needs both the EBM record and its Boulevard settings.
  const bool is_ebm = model.ebm && model.ebm->boulevard;
  if (!is_ebm && !model.boulevard) {
    throw TervaneError::incompatible_model(
        "model", "not a Boulevard fit: train it with `booster = boulevard` (or `booster = ebm` with `ebm_boulevard`)");
  }
  check_data(model, values, "values", true);
  const std::vector<float>& y = *values.labels();
  if (!std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); }))
    throw TervaneError::invalid_data("values", "labels must be finite");
  // Leaves come from the input model. The refit keeps every structure, so these ids remain valid
  // for the copy.
  const model::Predictions<std::uint32_t> leaves = model.predict_leaf(values, model::Iterations::all());
  TERVANE_CHECK(leaves.width == model.trees().size(), "refit: leaf prediction missed trees");

  // All changes go to this copy, which leaves the caller's model untouched.
  model::BoostedModel out = model;
  if (is_ebm) {
    const float intercept = refit_ebm(out, values, leaves.values);
    // Term means are recomputed on values because the term trees changed.
    out.ebm->term_means = ebm::term_means_on(*out.ebm, out.trees(), values);
    out.base_score.assign(1, intercept);
  } else {
    refit_boulevard(out, *model.boulevard, values, leaves.values);
  }
  std::vector<tree::RegTree>& trees = out.trees_mut();
  update_covers(trees, leaves.values);
  // A double beyond float range becomes infinite when cast to a leaf value, and is reported here.
  for (const tree::RegTree& t : trees) {
    for (const tree::Node& node : t.nodes) {
      if (node.is_leaf() && !std::isfinite(node.leaf_value))
        throw TervaneError::invalid_data("values", "the refitted leaves overflow f32");
    }
  }
  return out;
}

}  // namespace tervane::inference::refit
