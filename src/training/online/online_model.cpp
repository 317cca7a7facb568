// OnlineModel creation: the support checks, the model checks and the approximate mode's cache.
#include "training/online/online_model.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/ghist_index.h"
#include "error.h"
#include "objective/loss.h"
#include "parallel/parallel.h"
#include "text/number_text.h"
#include "tree/gain.h"
#include "training/eval.h"
#include "training/margin_cache.h"
#include "training/row_reader.h"
#include "training/validate.h"
#include "training/call_pool.h"

namespace tervane::training::online {
namespace {

// Prefix of every refusal message, so each reads "in-place updates need <requirement>".
constexpr const char* kNeed = "in-place updates need ";

// Never returns, so each check in check_supported can call it without an else branch.
[[noreturn]] void refuse(const char* key, const char* requirement) {
  throw TervaneError::invalid_parameter(key, fmt::format("{}{}", kNeed, requirement));
}

// True refuses the objective. Every enumerator is listed explicitly, so each tag is sorted into
// either the refused or the accepted group.
bool is_refused_objective(objective::ObjectiveTag tag) {
  using objective::ObjectiveTag;
  switch (tag) {
    case ObjectiveTag::AbsoluteError:
    case ObjectiveTag::QuantileError:
    case ObjectiveTag::RankPairwise:
    case ObjectiveTag::RankNdcg:
    case ObjectiveTag::RankMap:
    case ObjectiveTag::RankXendcg:
    case ObjectiveTag::SurvivalCox:
    case ObjectiveTag::Custom:
      return true;
    case ObjectiveTag::SquaredError:
    case ObjectiveTag::SquaredLogError:
    case ObjectiveTag::PseudoHuberError:
    case ObjectiveTag::ExpectileError:
    case ObjectiveTag::RegLogistic:
    case ObjectiveTag::BinaryLogistic:
    case ObjectiveTag::BinaryLogitRaw:
    case ObjectiveTag::BinaryHinge:
    case ObjectiveTag::MultiSoftmax:
    case ObjectiveTag::MultiSoftprob:
    case ObjectiveTag::CountPoisson:
    case ObjectiveTag::RegGamma:
    case ObjectiveTag::RegTweedie:
    case ObjectiveTag::SurvivalAft:
    case ObjectiveTag::Distributional:
      return false;
  }
  // Reached only for a tag value that no case names; such a value is refused.
  return true;
}

// The defaults, with the keys in-place updates honour copied from `params`.
config::TrainingParams reference_of(const config::TrainingParams& params) {
  // Starts from the defaults so that any other key the caller changed differs from this reference
  // and is refused by refuse_changes_from in check_supported.
  config::TrainingParams r;
  r.base_score = params.base_score;
  r.max_delta_step = params.max_delta_step;
  r.eval_metric = params.eval_metric;
  r.booster = params.booster;
  r.objective = params.objective;
  r.nthread = params.nthread;
  r.seed = params.seed;
  r.eta = params.eta;
  r.gamma = params.gamma;
  r.max_depth = params.max_depth;
  r.min_child_weight = params.min_child_weight;
  r.lambda = params.lambda;
  r.alpha = params.alpha;
  r.max_bin = params.max_bin;
  r.multi_strategy = params.multi_strategy;
  r.tree_method = params.tree_method;
  return r;
}

// A feature counts as categorical when bit 0 of its type byte is set: type 3 counts, type 2 does
// not.
bool has_categorical(const std::vector<std::uint8_t>& types) {
  return std::any_of(types.begin(), types.end(), [](std::uint8_t t) { return (t & 1u) != 0; });
}

// An internal node at depth >= max_depth (root at depth 0).
bool deeper_than(const tree::RegTree& t, std::uint64_t max_depth) {
  // Depth-first walk over an explicit stack of (node index, depth) pairs, starting from the root
  // at depth 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [i, depth] = stack.back();
    stack.pop_back();
    // A child index past the node array also reports true, so model_unfit refuses such a tree
    // instead of reading it.
    if (i >= t.nodes.size()) return true;
    const tree::Node& n = t.nodes[i];
    if (n.is_leaf()) continue;
    // With max_depth 2, the root (depth 0) and its children (depth 1) may split, but a split at
    // depth 2 returns true.
    if (depth >= max_depth) return true;
    stack.emplace_back(static_cast<std::uint64_t>(n.left), depth + 1);
    stack.emplace_back(static_cast<std::uint64_t>(n.right), depth + 1);
  }
  return false;
}

bool model_unfit(const model::BoostedModel& m, const config::TrainingParams& params,
                 const data::DMatrix& data, bool approximate, double resolved_mds) {
  const objective::Objective* obj = m.objective().objective();
  // The model must carry an objective equal to the configured one; a missing objective is unfit.
  if (obj == nullptr || !(*obj == params.objective)) return true;
  if (m.n_outputs != 1 || m.num_parallel_tree != 1) return true;
  if (m.n_features != data.n_cols()) return true;
  // Compared with the resolved bound rather than the raw key. The negated equality also treats NaN
  // on either side as unfit.
  if (!(m.max_delta_step() == resolved_mds)) return true;
  if (m.boulevard || m.ebm || m.linear || m.shrinkage) return true;
  // Explicit tree weights are accepted only when every one is exactly 1.
  if (m.tree_weights.weights) {
    for (const float w : *m.tree_weights.weights) {
      if (w != 1.0f) return true;
    }
  }
  for (const tree::RegTree& t : m.trees()) {
    if (t.linear || t.size_leaf_vector != 0) return true;
    // Categorical splits are refused only in the approximate mode, matching the feature-type
    // refusal in check_supported.
    if (approximate) {
      for (const tree::Node& n : t.nodes) {
        if (!n.is_leaf() && n.is_categorical) return true;
      }
    }
    // A tree with a split below params.max_depth cannot have been grown with these parameters.
    if (deeper_than(t, params.max_depth)) return true;
  }
  return false;
}

// Falls back to the largest value when sysconf fails or the product overflows, so the check in
// build_cache then refuses only a saturated estimate.
std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

// The node caches of one tree from its gradients: every row walked from the root in row order.
std::vector<NodeCache> walk_tree(const tree::RegTree& t, const data::GHistIndex& binned,
                                 const MatrixRows& reader, std::span<const GradPair> grads,
                                 const std::shared_ptr<BlockPool>& blocks) {
  // Each internal node's histogram has one slot per global bin across all features.
  const std::uint64_t total = binned.total_bins();
  std::vector<NodeCache> nodes(t.nodes.size());
  std::vector<std::shared_ptr<Hist>> hists(t.nodes.size());
  // Adds the row's pair to every bin in its slice row_offsets[r]..row_offsets[r+1]; the codes
  // variant is visited so each integer width runs the same loop.
  const auto add_bins = [&](Hist& h, std::uint64_t r, const GradPair& p) {
    const std::uint64_t lo = binned.row_offsets[r];
    const std::uint64_t hi = binned.row_offsets[r + 1];
    std::visit(
        [&](const auto& codes) {
          for (std::uint64_t k = lo; k < hi; ++k) h[codes[k]].add(p);
        },
        binned.row_bins.codes);
  };
  // Each row's pair is added to every node on its path from root to leaf, so a node's grad and
  // hess are the sums over the rows that reach it.
  for (std::uint64_t r = 0; r < grads.size(); ++r) {
    const GradPair p = grads[r];
    const auto row = reader.row(r);
    std::uint64_t i = 0;
    for (;;) {
      NodeCache& c = nodes[i];
      c.grad += static_cast<double>(p.grad);
      c.hess += static_cast<double>(p.hess);
      const tree::Node& n = t.nodes[i];
      if (n.is_leaf()) break;
      // Histograms are created on first use and only for internal nodes, so leaves and unreached
      // nodes keep a null hist.
      if (!hists[i]) hists[i] = std::make_shared<Hist>(total, PooledAllocator<tree::GradStats>(blocks));
      add_bins(*hists[i], r, p);
      // A missing value reaches goes_left with has_value false, and the node's default direction
      // decides the branch.
      const std::optional<float> v = row(n.split_feature);
      i = static_cast<std::uint64_t>(
          tree::RegTree::goes_left(t.categories, n, v.has_value(), v.value_or(0.0f)) ? n.left : n.right);
    }
  }
  // Histograms are kept aside during the walk and moved into their node caches only at the end.
  for (std::uint64_t i = 0; i < nodes.size(); ++i) nodes[i].hist = std::move(hists[i]);
  return nodes;
}

// The first tree's leaves must be what these parameters give on this data.
void check_first_tree(const tree::RegTree& t, const std::vector<NodeCache>& nodes,
                      const config::TrainingParams& params) {
  // The parameters pass through round_to_f32 before the Newton step is recomputed and compared
  // with the stored leaves.
  const double lambda = tree::round_to_f32(params.lambda);
  const double alpha = tree::round_to_f32(params.alpha);
  const double mcw = tree::round_to_f32(params.min_child_weight);
  const double mds = tree::round_to_f32(params.max_delta_step_bound());
  const float eta = static_cast<float>(params.eta);
  for (std::uint64_t i = 0; i < t.nodes.size(); ++i) {
    const tree::Node& n = t.nodes[i];
    const double h = nodes[i].hess;
    // Internal nodes and leaves that no row reached (zero hessian) are skipped.
    if (!n.is_leaf() || !(h > 0.0)) continue;
    double w = 0.0;
    // Below min_child_weight the weight stays 0. Otherwise, with G = -4, H = 3, alpha = 0 and
    // lambda = 1, w = 4/4 = 1, and eta 0.3 gives an expected leaf of 0.3.
    if (!(h < mcw)) {
      w = -tree::soft_threshold(nodes[i].grad, alpha) / (h + lambda);
      if (mds > 0.0) w = std::clamp(w, -mds, mds);
    }
    const float c = static_cast<float>(w) * eta;
    const float v = n.leaf_value;
    // The allowed gap is 0.001·(|c|+1). For c = 0.3 that is 0.0013, so a stored 0.301 passes and
    // 0.302 throws.
    if (std::abs(v - c) > (std::abs(c) + 1.0f) * 0.001f) {
      throw TervaneError::incompatible_model(
          "model", fmt::format("leaf {} of the first tree holds {}, but these parameters give {} on this data: "
                               "the approximate mode updates only models trained with these parameters on this "
                               "data (not, for example, an imported LightGBM model, whose first tree carries the "
                               "label average)",
                               i, text::format_f32(v), text::format_f32(c)));
    }
  }
}

}  // namespace

OnlineParams OnlineParams::approximate(double tolerance) {
  // The negated test also refuses NaN. A tolerance of exactly 1 is accepted and 0 is refused.
  if (!(tolerance > 0.0 && tolerance <= 1.0)) {
    throw TervaneError::invalid_parameter("tolerance",
                                          fmt::format("must be in (0, 1], got {}", text::format_f64(tolerance)));
  }
  return OnlineParams{true, tolerance};
}

// Copy-on-write access to a node's histogram. A fresh one of total_bins slots is created when none
// exists. A shared one is copied so the other holders keep their view. A solely held one is handed
// back in place.
Hist& writable_hist(NodeCache& node, std::uint64_t total_bins, const std::shared_ptr<BlockPool>& blocks) {
  std::shared_ptr<Hist> own;
  if (!node.hist) {
    own = std::make_shared<Hist>(total_bins, PooledAllocator<tree::GradStats>(blocks));
  } else if (node.hist.use_count() != 1) {
    own = std::make_shared<Hist>(*node.hist);
  } else {
    // Sole holder: the const view was only a promise to the sharers, of which there are none.
    Hist& h = const_cast<Hist&>(*node.hist);
    return h;
  }
  Hist& h = *own;
  node.hist = std::move(own);
  return h;
}

// Needs exactly one label column and none of the listed per-row extras; `what` names the offending
// matrix in the error.
void check_data(const data::DMatrix& data, const char* what) {
  if (!data.labels() || data.n_targets() != 1) {
    throw TervaneError::invalid_data(what, "in-place updates need one label per row");
  }
  if (data.weights() || data.base_margin() || data.groups() || data.label_bounds() || data.feature_weights()) {
    throw TervaneError::invalid_data(
        what, "in-place updates do not support weights, base margins, groups, label bounds, or feature weights");
  }
}

void check_supported(const config::TrainingParams& params, const data::DMatrix& data, bool approximate) {
  // General validation runs first, then the in-place refusals in order; the first failing check
  // throws.
  params.validate();
  if (config::kind(params.booster) != config::BoosterKind::Gbtree) refuse("booster", "booster = gbtree");
  if (params.tree_method == config::TreeMethod::Exact || params.tree_method == config::TreeMethod::Approx) {
    refuse("tree_method", "tree_method = hist");
  }
  if (params.grow_policy != config::GrowPolicy::Depthwise || params.max_leaves != 0 || params.max_depth == 0) {
    refuse("grow_policy",
           "depth-wise growth with a max_depth and no max_leaves (a node's subtree must depend on its rows only)");
  }
  if (params.subsample != 1.0 || params.sampling_method == config::SamplingMethod::GradientBased ||
      params.colsample_bytree != 1.0 || params.colsample_bylevel != 1.0 || params.colsample_bynode != 1.0) {
    refuse("subsample", "no row or column sampling (a retrain would draw different samples)");
  }
  if (params.num_parallel_tree != 1) refuse("num_parallel_tree", "num_parallel_tree = 1");
  if (params.process_type.is_update()) refuse("process_type", "process_type = default");
  if (!params.monotone_constraints.empty() || !params.interaction_constraints.empty()) {
    refuse("monotone_constraints", "no monotone or interaction constraints");
  }
  if (params.extra_trees || params.path_smooth != 0.0 || params.linear_tree || params.use_quantized_grad ||
      params.toad_penalty_feature != 0.0 || params.toad_penalty_threshold != 0.0) {
    refuse("extra_trees", "no extra_trees, path_smooth, linear_tree, quantized gradients, or reuse penalties");
  }
  if (params.device != config::Device::Cpu) refuse("device", "device = cpu");
  // After the explicit refusals, any remaining key that differs from the defaults of reference_of
  // is refused.
  params.refuse_changes_from(reference_of(params), "params",
                             "in-place updates support only the settings they are proven sound for");
  if (is_refused_objective(params.objective.tag())) {
    refuse("objective",
           "a built-in objective with per-row gradients and Newton-step leaves (not ranking, survival:cox, "
           "reg:absoluteerror, reg:quantileerror, or a custom loss)");
  }
  // Runs after the tag check, so an accepted tag whose loss reports more than one output is still
  // refused here.
  if (online_loss(params)->n_outputs() != 1) refuse("objective", "a single-output objective");
  check_data(data, "data");
  if (approximate && has_categorical(data.feature_types())) {
    refuse("data", "numerical features in the approximate mode (the exact mode accepts categorical ones)");
  }
  // The general training-data validation runs last, after every in-place refusal.
  validate_training_data(params, data);
}

std::shared_ptr<const objective::Loss> online_loss(const config::TrainingParams& params) {
  return params.loss(1);
}

// Estimates one histogram of total_bins GradStats per internal node plus one GradPair per row and
// tree. Saturating arithmetic makes an oversized model compare as the largest value instead of
// wrapping around.
std::uint64_t cache_bytes(const model::BoostedModel& model, std::uint64_t total_bins, std::uint64_t rows) {
  const auto sat_mul = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
  };
  const auto sat_add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
  };
  std::uint64_t internal = 0;
  for (const tree::RegTree& t : model.trees()) {
    for (const tree::Node& n : t.nodes) internal += n.is_leaf() ? 0 : 1;
  }
  const std::uint64_t hist_bytes = sat_mul(sat_mul(internal, total_bins), sizeof(tree::GradStats));
  const std::uint64_t grad_bytes = sat_mul(sat_mul(rows, model.trees().size()), sizeof(GradPair));
  return sat_add(hist_bytes, grad_bytes);
}

Cache build_cache(const model::BoostedModel& model, const config::TrainingParams& params,
                  const data::DMatrix& data, double tolerance) {
  data::HistCuts cuts = data::HistCuts::from_dmatrix(data, params.max_bin);
  const std::uint64_t bytes = cache_bytes(model, cuts.total_bins(), data.n_rows());
  const std::uint64_t memory = physical_memory();
  // Refused above half of physical memory. For example, 1000 internal nodes with 2560 bins already
  // give 2,560,000 histogram entries before the gradients are counted.
  if (bytes > memory / 2) {
    throw TervaneError::incompatible_model(
        "model", fmt::format("the approximate mode would keep {} bytes of node statistics for this model and data, "
                             "more than half of this machine's {} bytes of memory; use the exact mode",
                             bytes, memory));
  }
  // Binned against a clone because the cuts themselves are moved into the cache.
  const data::GHistIndex binned = data::GHistIndex::from_dmatrix(data, cuts.clone());
  const std::shared_ptr<const objective::Loss> loss = online_loss(params);
  const data::MetaInfo info = data.info();
  const std::uint64_t rows = data.n_rows();
  const auto& trees = model.trees();

  // Gradients tree by tree (each at the margins before its tree), then every tree's walk.
  std::vector<float> margins(rows, model.base_score.empty() ? 0.0f : model.base_score[0]);
  auto pages = std::make_shared<PagePool>();
  std::vector<std::shared_ptr<const GradBuffer>> grads(trees.size());
  // The gradients for tree t are taken at the margins of trees 0..t-1. The last tree's margins are
  // not added because no later gradient needs them.
  for (std::uint64_t t = 0; t < trees.size(); ++t) {
    auto g = new_grads(rows, pages);
    loss->gradient_info(margins, info, *g);
    grads[t] = std::move(g);
    if (t + 1 < trees.size()) add_tree_margins(trees[t], data, margins, 1, false, 0);
  }
  const MatrixRows reader(data);
  Cache cache{std::move(cuts), {}, tolerance, binned.dense, std::make_shared<BlockPool>(), std::move(pages)};
  cache.trees.resize(trees.size());
  // The first tree is walked and checked alone, so a model with mismatching leaves is refused
  // before the remaining trees are walked.
  if (!trees.empty()) {
    cache.trees[0] = TreeCache{walk_tree(trees[0], binned, reader, *grads[0], cache.blocks), grads[0]};
    check_first_tree(trees[0], cache.trees[0].nodes, params);
  }
  // The remaining trees are walked in parallel chunks. Each chunk writes only its own cache.trees
  // slots and reads the shared binned index and gradients.
  parallel::parallel_for(1, trees.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) cache.trees[t] = TreeCache{walk_tree(trees[t], binned, reader, *grads[t], cache.blocks), grads[t]};
  });
  return cache;
}

// Only moves the pieces into place; every check happens in from_model.
OnlineModel::OnlineModel(config::TrainingParams params, OnlineParams mode, model::BoostedModel model,
                         data::DMatrix data, std::optional<Cache> cache)
    : params_(std::move(params)),
      approximate_(mode.is_approximate),
      tolerance_(mode.tolerance),
      model_(std::move(model)),
      data_(std::move(data)),
      cache_(std::move(cache)) {}

OnlineModel OnlineModel::from_model(model::BoostedModel model, const config::TrainingParams& params,
                                    const data::DMatrix& data, OnlineParams mode) {
  check_supported(params, data, mode.is_approximate);
  // The bound is resolved once and passed to model_unfit for comparison with the model's own
  // value.
  const double resolved_mds = params.max_delta_step_bound();
  const std::shared_ptr<const objective::Loss> loss = online_loss(params);
  // The result is unused; the call runs before any model check or cache build.
  configured_metrics(params.eval_metric, *loss);
  if (model_unfit(model, params, data, mode.is_approximate, resolved_mds)) {
    throw TervaneError::incompatible_model(
        "model",
        "not a single-output, unweighted, unshrunk, numeric gbtree model (not Boulevard or EBM) with constant leaves "
        "of these parameters and data");
  }
  // Early-stopped models are refused. For example, best_iteration 9 yields the suggestion
  // `slice(..10, 1)`.
  if (model.best_iteration) {
    const std::uint64_t b = *model.best_iteration;
    throw TervaneError::incompatible_model(
        "model", fmt::format("an early-stopped model (best_iteration {} of {} iterations) is not updatable: slice it "
                             "to its best iterations first (`slice(..{}, 1)`)",
                             b, model.num_boost_rounds(), b + 1));
  }
  std::optional<Cache> cache;
  if (mode.is_approximate) {
    // The cache is built only in the approximate mode, inside in_call_pool with params.nthread;
    // the exact mode keeps an empty optional.
    cache = in_call_pool(params.nthread, [&] { return build_cache(model, params, data, mode.tolerance); });
  }
  return OnlineModel(params, mode, std::move(model), data, std::move(cache));
}

}  // namespace tervane::training::online
