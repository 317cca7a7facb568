// The boosting round loop.
#include "training/round_loop.h"

#include <numeric>
#include <optional>
#include <vector>

#include "data/rows.h"
#include "error.h"
#include "panic.h"
#include "training/dart.h"
#include "training/gradient_sampling.h"
#include "training/grow_round.h"
#include "training/margin_cache.h"
#include "training/prepare.h"
#include "training/refresh.h"
#include "training/row_sampling.h"
#include "tree/builder/multi/grow.h"
#include "tree/reuse.h"

namespace tervane::training {
namespace {

// Working state of one run.
struct RoundState {
  // Row-major: the cell of row r and output k is at r * n_outputs + k.
  std::vector<GradPair> gradients;  // rows x n_outputs
  // Filled by Langevin::structure_gradients; with_noise returns a span into it.
  std::vector<GradPair> noisy;      // Langevin structure gradients
  std::vector<GradPair> scratch;    // one output's, or every output's regrouped, gradients
  std::vector<std::uint32_t> all_rows;
  // One factor per completed round, recorded only when model shrinkage is set.
  std::vector<double> shrink_factors;
  // The base scores at the start of the run, which the shrinkage record rescales at the end.
  std::vector<float> intercepts;
};

// Round 0 is never shrunk. Constant: rate 0.1 with eta 0.3 gives 0.97 every round. Decreasing:
// rate 0.5 at round 2 gives 0.75, moving closer to 1 as t grows.
double shrink_factor(const ModelShrinkSettings& s, std::uint64_t t) {
  if (t == 0) return 1.0;
  switch (s.mode) {
    case config::ModelShrinkMode::Constant:
      return 1.0 - s.rate * s.eta;
    case config::ModelShrinkMode::Decreasing:
      return 1.0 - s.rate / static_cast<double>(t);
  }
  // Reached only by a mode value the switch does not list.
  return 1.0;
}

BaggingInput bagging_of(const Run& run) { return BaggingInput{run.labels, run.n_positive, run.groups}; }

// The reduced split gradients of a multi-output round, checked.
std::optional<objective::ReducedGradient> split_gradients(const Run& run, std::uint64_t t,
                                                          std::span<const GradPair> gradients) {
  std::optional<objective::ReducedGradient> split = run.loss->split_gradient(t, gradients);
  if (!split) return split;
  const std::uint64_t rows = run.dtrain.n_rows();
  const std::uint64_t k = split->width;
  // The cells must fill rows x width. A width of 0 is rejected too, and the expected length is
  // then reported with a width of 1.
  if (k < 1 || split->cells.size() != rows * k) {
    throw TervaneError::dimension_mismatch("split gradient length (n_rows * split n_targets)",
                                           rows * std::max<std::uint64_t>(k, 1), split->cells.size());
  }
  // Any constraint other than None rejects the reduced split gradients.
  for (const config::Monotone m : run.params.monotone_constraints) {
    if (m != config::Monotone::None) {
      throw TervaneError::invalid_parameter("monotone_constraints",
                                            "monotone constraints are not supported with reduced split gradients");
    }
  }
  return split;
}

// A continued run whose approx index is built once (constant hessian) and that samples by
// gradient takes the index from a sample of the existing model's gradients.
void prime_approx_index(const Run& run, const Prepared& prepared, const model::BoostedModel& model) {
  // The index is primed only for the approx form with a constant hessian, when the model holds at
  // least one full round of trees and gradient sampling is on; otherwise the first round builds
  // it.
  const auto* approx = std::get_if<ApproxData>(&prepared.data);
  if (approx == nullptr || !approx->const_hess || model.trees().size() < model.trees_per_round() ||
      !gradient_sampling_active(run.params)) {
    return;
  }
  const std::uint64_t n_outputs = run.loss->n_outputs();
  const std::uint64_t rows = run.dtrain.n_rows();
  const std::vector<float> margins =
      model.margin_from_trees(data::Rows::matrix(run.dtrain), 0, model.trees().size());
  std::vector<GradPair> gradients(rows * n_outputs);
  run.loss->gradient_info(margins, run.info, gradients);
  if (n_outputs > 1) {
    // Keeps output 0's column. Compacting in place works because row r writes to index r, which is
    // never beyond the index r * n_outputs it reads from.
    for (std::uint64_t r = 0; r < rows; ++r) gradients[r] = gradients[r * n_outputs];
    gradients.resize(rows);
  }
  Rng rng = round_generator(run.params, 0);
  // When no sample is returned, the index is built from all of the rows' gradients.
  const std::optional<GradientSample> sample = gradient_based_sample(run.params.subsample, gradients, 1, rng);
  prepared.fill_approx_cache(run.params, run.dtrain, sample ? std::span<const GradPair>(sample->gradients)
                                                            : std::span<const GradPair>(gradients));
}

// Drives one round at a time over state owned by train_trees, holding references to it. Tree
// weights, margin caches and dart drops are applied here in the same order for both round kinds.
class Rounds {
 public:
  Rounds(Run& run, const Prepared& prepared, model::BoostedModel& model, MarginCaches& caches,
         std::optional<tree::ReuseSet>& reuse, RoundState& state)
      : run_(run), prepared_(prepared), model_(model), caches_(caches), reuse_(reuse), state_(state),
        n_outputs_(run.loss->n_outputs()) {}

  void multi_output_round(std::uint64_t t) {
    RoundStart start = round_gradients(run_, model_, t, caches_.training, state_.gradients);
    const std::optional<objective::ReducedGradient> split = split_gradients(run_, t, state_.gradients);
    const float w = new_tree_weight(run_.params.eta, start.drops);
    // The tree structure is grown on the reduced split gradients when the loss gives them, else on
    // all outputs. Noise is added after that choice.
    std::span<const GradPair> structure = split ? std::span<const GradPair>(split->cells) : state_.gradients;
    structure = with_noise(structure, t);
    const std::optional<std::vector<RowList>> subsets =
        iteration_row_subsets(run_.params, false, bagging_of(run_), run_.dtrain.n_rows(), start.generator);
    tree::builder::multi::MultiGradients grads;
    grads.split = structure;
    grads.k = split ? split->width : n_outputs_;
    // Leaf gradients are set apart only when the split gradients differ from the full ones.
    if (split) grads.leaf = std::span<const GradPair>(state_.gradients);
    grads.m = n_outputs_;
    const RoundContext ctx = context(t, {});
    std::vector<GrownTree> trees = grow_vector_trees(ctx, start.generator, grads, subsets, state_.all_rows);
    for (std::size_t q = 0; q < trees.size(); ++q) {
      if (!start.drops) {
        // Margins are taken from a tree's leaf rows only when that tree saw every row: gradient
        // sampling is off and its subset, picked as q modulo the subset count, holds all rows.
        const bool all = !gradient_sampling_active(run_.params) &&
                         (!subsets || (*subsets)[q % subsets->size()].size() == state_.all_rows.size());
        caches_.add_tree(trees[q].tree, true, 0, all ? &trees[q].leaf_rows : nullptr);
      }
      model_.push_tree_weighted(std::move(trees[q].tree), w);
    }
    // With dart drops the new trees skip the margin caches here, and finish_dart updates the
    // caches.
    if (start.drops) finish_dart(run_.params.eta, model_, *start.drops, caches_);
  }

  void per_slot_round(std::uint64_t t) {
    RoundStart start = round_gradients(run_, model_, t, caches_.training, state_.gradients);
    reject_split_gradient(*run_.loss, t, state_.gradients);
    const float w = new_tree_weight(run_.params.eta, start.drops);
    const std::span<const GradPair> structure = with_noise(state_.gradients, t);
    // The approx form asks for a single subset; other forms get one per parallel tree.
    const std::optional<std::vector<RowList>> subsets = iteration_row_subsets(
        run_.params, prepared_.is_approx(), bagging_of(run_), run_.dtrain.n_rows(), start.generator);
    const std::vector<TreeSlot> slots =
        round_slots(run_, prepared_, subsets, state_.all_rows, start.drops.has_value());
    // The exact form is skipped by the quantizable check; other forms check the structure
    // gradients.
    if (run_.params.use_quantized_grad && !std::holds_alternative<ExactData>(prepared_.data)) {
      check_quantizable(structure, n_outputs_, t);
    }
    std::vector<IndexCell> round_indexes;
    if (const auto* approx = std::get_if<ApproxData>(&prepared_.data)) {
      // For the approx form with a non-constant hessian and 2 or more parallel trees, each output
      // gets one index cell, which that output's trees fill once and share. Otherwise the span is
      // empty.
      if (run_.params.num_parallel_tree >= 2 && !approx->const_hess) round_indexes.resize(n_outputs_);
    }
    RoundContext ctx = context(t, round_indexes);
    // The context sets both gradient fields to the raw gradients; only this one is replaced by the
    // possibly noisy structure gradients.
    ctx.gradients = structure;
    std::vector<GrownTree> trees = grow_round(ctx, start.generator, slots, reuse_ ? &*reuse_ : nullptr, state_.scratch);
    // Trees pair with slots by position, so a missing tree would attach margins to the wrong
    // group.
    TERVANE_CHECK(trees.size() == slots.size(), "a round lost trees");
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!start.drops) {
        caches_.add_tree(trees[i].tree, false, slots[i].group,
                         slots[i].margins_from_leaf_rows ? &trees[i].leaf_rows : nullptr);
      }
      model_.push_tree_weighted(std::move(trees[i].tree), w);
    }
    if (start.drops) finish_dart(run_.params.eta, model_, *start.drops, caches_);
  }

 private:
  std::span<const GradPair> with_noise(std::span<const GradPair> gradients, std::uint64_t t) {
    if (!run_.langevin) return gradients;
    return Langevin::structure_gradients(run_.langevin->seed, run_.langevin->noise_scale, gradients, t,
                                         state_.noisy);
  }

  RoundContext context(std::uint64_t t, std::span<const IndexCell> round_indexes) const {
    return RoundContext{run_, prepared_, state_.gradients, state_.gradients, round_indexes, n_outputs_, t};
  }

  Run& run_;
  const Prepared& prepared_;
  model::BoostedModel& model_;
  MarginCaches& caches_;
  std::optional<tree::ReuseSet>& reuse_;
  RoundState& state_;
  std::uint64_t n_outputs_;
};

}  // namespace

TrainResult train_trees(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = run.params;
  const std::uint64_t n_outputs = run.loss->n_outputs();
  const std::uint64_t rows = run.dtrain.n_rows();
  // Refresh mode prepares no data and runs no tree growing: every round goes through refresh_round
  // over the old trees.
  const bool refresh = params.process_type.is_update();

  std::optional<Prepared> prepared;
  std::vector<tree::RegTree> old_trees;
  if (refresh) {
    // The run starts from no trees and rebuilds the model round by round from the old ones.
    old_trees = std::move(model.trees_mut());
    // The moved-from vector is cleared explicitly, because its state after a move is unspecified.
    model.trees_mut().clear();
    model.tree_weights.weights.reset();
  } else {
    prepared.emplace(run.prepare());
  }
  const std::uint64_t trees_per_round = model.trees_per_round();
  // A continued model numbers its rounds after its existing ones. In refresh mode the model was
  // emptied, so start is 0.
  const std::uint64_t start = model.trees().size() / trees_per_round;
  std::optional<tree::ReuseSet> reuse = tree::ReuseSet::from_params(
      run.dtrain.n_cols(), model.trees(), params.toad_penalty_feature, params.toad_penalty_threshold);
  MarginCaches caches = MarginCaches::create(model, run.dtrain, run.evals);
  reporter.watch(run.eval_plan(), run.early_stopping_rounds, start);

  RoundState state;
  state.gradients.assign(rows * n_outputs, GradPair{});
  state.all_rows.resize(rows);
  std::iota(state.all_rows.begin(), state.all_rows.end(), std::uint32_t{0});
  state.intercepts = model.base_score;
  if (prepared) prime_approx_index(run, *prepared, model);
  // Multi-output trees need at least 2 outputs, the MultiOutputTree strategy and the histogram
  // form; every other case grows per-slot trees.
  const bool multi = prepared && n_outputs >= 2 && params.multi_strategy == config::MultiStrategy::MultiOutputTree &&
                     prepared->is_histogram();

  std::optional<Rounds> rounds;
  if (prepared) rounds.emplace(run, *prepared, model, caches, reuse, state);
  for (std::uint64_t i = 0; i < run.num_boost_round; ++i) {
    const std::uint64_t t = start + i;
    if (run.model_shrink) {
      const double f = shrink_factor(*run.model_shrink, t);
      // The caches are scaled before the round's gradients are taken, so the new trees fit the
      // shrunk margins.
      if (f != 1.0) caches.scale(f);
      state.shrink_factors.push_back(f);
    }
    if (refresh) {
      refresh_round(run, t, old_trees, model, caches, state.gradients, state.scratch);
    } else if (multi) {
      rounds->multi_output_round(t);
    } else {
      rounds->per_slot_round(t);
    }
    // The reporter's stop ends the loop after the round's trees are already in the model.
    if (reporter.finish_round(t, caches.evaluation)) break;
  }

  if (run.model_shrink) {
    model::Shrinkage record{std::move(state.shrink_factors), std::move(state.intercepts)};
    const std::uint64_t per_round = model.trees_per_round();
    // The scaling covers the rounds actually in the model, which can be fewer than num_boost_round
    // after an early stop.
    const model::ShrinkageScaling scaling = record.scaling(model.trees().size() / per_round, per_round);
    // An empty weight list resets the model to having no stored weights.
    if (scaling.weights.empty()) {
      model.tree_weights.weights.reset();
    } else {
      model.tree_weights.weights = scaling.weights;
    }
    model.base_score = scaling.intercepts;
    model.shrinkage = std::move(record);
  }
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace tervane::training
