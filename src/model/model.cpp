/*
 * Implements the non-prediction parts of BoostedModel: layout and content checks, round
 * arithmetic, tree weights, feature importance and the lazily built caches. Mutators (trees_mut,
 * push_tree_weighted, set_objective) empty the OnceCells that depend on what they change, so
 * compact_forest, slot_forest and transform rebuild on their next call; the slot forest is always
 * built from the compact forest. Round counting rests on trees_per_round, which depends on whether
 * the first tree has vector leaves. validate_structure runs check_layout before anything that
 * counts rounds, and checks the records last, shrinkage after Boulevard and EBM.
 */
#include "model/model.h"

#include <cmath>

#include <fmt/format.h>

#include "error.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::model {
namespace {

// Every failing check in check_layout reports the same four layout numbers.
TervaneError layout_error(const BoostedModel& m) {
  return TervaneError::model_format(
      fmt::format("invalid output layout: {} outputs, num_class {}, num_parallel_tree {}, {} trees",
                  m.n_outputs, m.num_class, m.num_parallel_tree, m.trees().size()));
}

// Scalar-leaf models need n_outputs x num_parallel_tree trees per round; vector-leaf models need
// num_parallel_tree trees, each holding all outputs. Example: 3 outputs, 2 parallel trees, scalar
// leaves give 6 trees per round, so 12 trees pass and 13 fail.
void check_layout(const BoostedModel& m) {
  if (m.n_outputs == 0 || m.num_parallel_tree == 0 || m.n_targets == 0) throw layout_error(m);
  if (m.num_class >= 2 && m.num_class != m.n_outputs) throw layout_error(m);
  const std::vector<tree::RegTree>& trees = m.trees();
  // The first tree decides the leaf kind, and the loop below requires every tree to agree, so a
  // mix of scalar and vector trees fails.
  const bool vector_leaves = !trees.empty() && trees.front().size_leaf_vector >= 2;
  std::uint64_t per_round = m.num_parallel_tree;
  // per_round already holds the vector-leaf count; only scalar models multiply, and an overflowing
  // product is a layout error rather than a wrapped divisor.
  if (!vector_leaves && __builtin_mul_overflow(m.n_outputs, m.num_parallel_tree, &per_round)) {
    throw layout_error(m);
  }
  if (trees.size() % per_round != 0) throw layout_error(m);
  for (const tree::RegTree& t : trees) {
    // Vector trees must carry exactly n_outputs values, and at least two; scalar trees must stay
    // below two.
    const bool bad = vector_leaves ? (t.size_leaf_vector < 2 || t.size_leaf_vector != m.n_outputs)
                                   : t.size_leaf_vector >= 2;
    if (bad) throw layout_error(m);
  }
}

TervaneError feature_encoding_error(std::uint64_t feature) {
  return TervaneError::model_format(
      fmt::format("feature index {} does not fit the compact split encoding", feature));
}

}  // namespace

// ---- TreeWeights ----------------------------------------------------------------------

void TreeWeights::materialize(std::uint64_t count) {
  // An absent list becomes empty first, so resize pads every entry with 1.0; resize also cuts a
  // longer list.
  if (!weights) weights.emplace();
  weights->resize(count, 1.0f);
}

// Round r contributes weights [r x p, (r + 1) x p). Example: start 1, end 6, step 2, p 3 selects
// rounds 1, 3, 5, so weights 3..5, 9..11 and 15..17.
TreeWeights TreeWeights::select(const RoundSelection& rounds, std::uint64_t trees_per_round) const {
  TERVANE_CHECK(rounds.step != 0, "round selection with step 0");
  if (!weights || rounds.start >= rounds.end) return {};
  std::vector<float> out;
  for (std::uint64_t r = rounds.start; r < rounds.end; r += rounds.step) {
    const std::uint64_t first = r * trees_per_round;
    TERVANE_CHECK(first + trees_per_round <= weights->size(), "round selection beyond the tree weights");
    out.insert(out.end(), weights->begin() + first, weights->begin() + first + trees_per_round);
    // Stops when the next step would reach or pass end, so r + step is never computed past end and
    // cannot wrap.
    if (rounds.end - r <= rounds.step) break;
  }
  return {std::move(out)};
}

// ---- trees and objective --------------------------------------------------------------

std::vector<tree::RegTree>& BoostedModel::trees_mut() {
  // Both caches are emptied before the reference is handed out, because the caller may change the
  // trees through it.
  forest_.reset();
  slot_forest_.reset();
  return trees_;
}

void BoostedModel::push_tree_weighted(tree::RegTree tree, float weight) {
  // Makes the weights explicit for the existing trees first, so the pushed weight lands at the new
  // tree's index.
  tree_weights.materialize(trees_.size());
  tree_weights.weights->push_back(weight);
  trees_.push_back(std::move(tree));
  forest_.reset();
  slot_forest_.reset();
}

void BoostedModel::set_objective(ModelObjective objective, double max_delta_step) {
  objective_ = std::move(objective);
  max_delta_step_ = max_delta_step;
  // The transform is built from the objective and max_delta_step, so it must be rebuilt.
  transform_.reset();
}

// The transform cell is copied because objective and target count are the same; the forest caches
// start empty because the trees differ.
BoostedModel BoostedModel::with_trees(std::vector<tree::RegTree> trees) const {
  BoostedModel out;
  out.base_score = base_score;
  out.objective_ = objective_;
  out.max_delta_step_ = max_delta_step_;
  out.num_class = num_class;
  out.n_outputs = n_outputs;
  out.n_targets = n_targets;
  out.n_features = n_features;
  out.num_parallel_tree = num_parallel_tree;
  out.transform_ = transform_;
  out.trees_ = std::move(trees);
  return out;
}

// ---- rounds ---------------------------------------------------------------------------

bool BoostedModel::has_vector_leaves() const noexcept {
  return !trees_.empty() && trees_.front().size_leaf_vector >= 2;
}

std::uint64_t BoostedModel::trees_per_round() const noexcept {
  // validate_structure refuses a layout whose product overflows.
  return has_vector_leaves() ? num_parallel_tree : n_outputs * num_parallel_tree;
}

std::uint64_t BoostedModel::num_boost_rounds() const {
  const std::uint64_t p = trees_per_round();
  TERVANE_CHECK(p != 0, "zero trees per round");
  // Integer division; validated models hold an exact multiple of trees per round.
  return trees_.size() / p;
}

std::uint64_t BoostedModel::effective_num_trees() const {
  // A best iteration b keeps (b + 1) x p trees, capped at the tree count. Example: b 4, p 3 keeps
  // 15 trees. An overflowing count keeps them all.
  if (!best_iteration) return trees_.size();
  const std::uint64_t p = trees_per_round();
  std::uint64_t n;
  if (*best_iteration == std::numeric_limits<std::uint64_t>::max() ||
      __builtin_mul_overflow(*best_iteration + 1, p, &n)) {
    return trees_.size();
  }
  return std::min<std::uint64_t>(trees_.size(), n);
}

bool BoostedModel::has_non_unit_tree_weights() const {
  if (!tree_weights.weights || trees_.empty()) return false;
  const std::vector<float>& w = *tree_weights.weights;
  TERVANE_CHECK(w.size() >= trees_.size(), "tree weights shorter than the trees");
  for (std::size_t i = 0; i < trees_.size(); ++i) {
    // Written as !(==) so a NaN weight also counts as non-unit; weights past the tree count are
    // ignored.
    if (!(w[i] == 1.0f)) return true;
  }
  return false;
}

RoundRange BoostedModel::resolve_iterations(const Iterations& iterations, const char* name) const {
  // Without an explicit range, rounds run from 0 through best_iteration inclusive, or through all
  // rounds.
  const Iterations::Range range =
      iterations.range ? *iterations.range
                       : Iterations::Range{Bound::unbounded(),
                                           best_iteration ? Bound::included(*best_iteration)
                                                          : Bound::unbounded()};
  using K = Bound::Kind;
  // gblinear accepts only an open range (start unbounded or 0, end unbounded) and resolves to the
  // empty 0..0.
  if (linear) {
    const bool open_start = range.start.kind == K::Unbounded ||
                            (range.start.kind == K::Included && range.start.value == 0);
    if (!open_start || range.end.kind != K::Unbounded) {
      throw TervaneError::incompatible_model(
          name, "gblinear models have no boosting iterations to select; pass `..`");
    }
    return {0, 0};
  }
  const std::uint64_t rounds = num_boost_rounds();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Rejecting these two bounds first keeps the + 1 below from wrapping.
  if ((range.start.kind == K::Excluded && range.start.value == kMax) ||
      (range.end.kind == K::Included && range.end.value == kMax)) {
    throw TervaneError::invalid_parameter(name, "range bound overflows");
  }
  std::uint64_t start = 0;
  switch (range.start.kind) {
    case K::Included: start = range.start.value; break;
    case K::Excluded: start = range.start.value + 1; break;
    case K::Unbounded: start = 0; break;
  }
  std::uint64_t end = rounds;
  switch (range.end.kind) {
    case K::Included: end = range.end.value + 1; break;
    case K::Excluded: end = range.end.value; break;
    case K::Unbounded: end = rounds; break;
  }
  // Only an explicit end can exceed the rounds. Example: 10 rounds, end included 9 gives 10 and
  // passes; included 10 gives 11 and fails.
  if (range.end.kind != K::Unbounded && end > rounds) {
    throw TervaneError::incompatible_model(
        name, fmt::format("{}..{} is out of range for a model with {} iterations", start, end, rounds));
  }
  // start == end is an empty range and allowed. Example: start excluded 3, end excluded 3 resolves
  // to 4..3 and is refused.
  if (end < start) {
    throw TervaneError::invalid_parameter(name, fmt::format("{}..{} is an inverted range", start, end));
  }
  return {start, end};
}

void BoostedModel::check_iteration_size(std::uint64_t n_outputs, std::uint64_t num_parallel_tree) {
  std::uint64_t p;
  // Only the overflow matters; the product is discarded.
  if (__builtin_mul_overflow(n_outputs, num_parallel_tree, &p)) {
    throw TervaneError::invalid_parameter(
        "num_parallel_tree",
        fmt::format("{} parallel trees for {} outputs overflow the trees per iteration",
                    num_parallel_tree, n_outputs));
  }
}

// Weight counts splits; TotalGain and TotalCover sum split_gain or sum_hess; Gain and Cover divide
// by the split count. Example: two splits on a feature with gains 3 and 5 give TotalGain 8, Gain
// 4, Weight 2.
std::map<std::uint32_t, double> BoostedModel::feature_importance(ImportanceType type) const {
  struct Sum {
    double stat = 0.0;
    double count = 0.0;
  };
  std::map<std::uint32_t, Sum> sums;
  for (const tree::RegTree& t : trees_) {
    for (const tree::Node& node : t.nodes) {
      if (node.is_leaf()) continue;
      double stat = 1.0;
      switch (type) {
        case ImportanceType::Weight: stat = 1.0; break;
        case ImportanceType::TotalGain:
        case ImportanceType::Gain: stat = node.split_gain; break;
        case ImportanceType::TotalCover:
        case ImportanceType::Cover: stat = node.sum_hess; break;
      }
      Sum& s = sums[node.split_feature];
      s.stat += stat;
      s.count += 1.0;
    }
  }
  // count is at least 1, since an entry is only created by a split.
  std::map<std::uint32_t, double> out;
  for (const auto& [feature, s] : sums) {
    const bool mean = type == ImportanceType::Gain || type == ImportanceType::Cover;
    out.emplace(feature, mean ? s.stat / s.count : s.stat);
  }
  return out;
}

// ---- checks ---------------------------------------------------------------------------

void BoostedModel::validate_structure() const {
  if (n_features == 0) throw TervaneError::model_format("model has an invalid feature count");
  // Runs before num_boost_rounds below, so trees per round is non-zero there and its check cannot
  // panic.
  check_layout(*this);
  if (!std::isfinite(max_delta_step_) || max_delta_step_ < 0.0) {
    throw TervaneError::model_format(fmt::format(
        "invalid objective parameters: max_delta_step {} is not finite and >= 0",
        text::format_f64(max_delta_step_)));
  }
  check_objective_width(objective_, num_class, n_targets, n_outputs, max_delta_step_);
  if (best_iteration) {
    if (linear) {
      throw TervaneError::model_format(fmt::format(
          "gblinear models have no boosting iterations, but best_iteration is {}", *best_iteration));
    }
    const std::uint64_t rounds = num_boost_rounds();
    // 10 rounds allow best_iteration 0 through 9.
    if (*best_iteration >= rounds) {
      throw TervaneError::model_format(fmt::format(
          "best_iteration {} is out of range for {} iterations", *best_iteration, rounds));
    }
  }
  // Requires one intercept per output as well as finiteness.
  bool base_ok = base_score.size() == n_outputs;
  for (float b : base_score) base_ok = base_ok && std::isfinite(b);
  if (!base_ok) {
    throw TervaneError::model_format(
        fmt::format("base_score must hold one finite value per output ({} outputs, got {})",
                    n_outputs, text::describe_f32_list(base_score)));
  }
  if (tree_weights.weights) {
    if (tree_weights.weights->size() != trees_.size()) {
      throw TervaneError::model_format("tree_weights length does not match trees");
    }
    for (float w : *tree_weights.weights) {
      if (!std::isfinite(w)) throw TervaneError::model_format("tree weights must be finite");
    }
  }
  // Compact indices are 32-bit and split features take 27 bits of a word: a model past
  // either is refused here rather than when it is first predicted.
  std::uint64_t total_nodes = 0;
  for (std::size_t i = 0; i < trees_.size(); ++i) {
    const tree::RegTree& t = trees_[i];
    if (!t.is_valid_for_features(n_features)) {
      throw TervaneError::model_format(fmt::format("tree {} contains invalid nodes", i));
    }
    for (const tree::Node& node : t.nodes) {
      if (!node.is_leaf() && node.split_feature > tree::compact::kMaxFeature) {
        throw feature_encoding_error(node.split_feature);
      }
    }
    total_nodes += t.nodes.size();
  }
  if (total_nodes > std::numeric_limits<std::uint32_t>::max()) {
    throw TervaneError::model_format(
        fmt::format("{} nodes do not fit the compact encoding", total_nodes));
  }
  if (linear) {
    std::uint64_t cells;
    // Weights must hold n_features x n_outputs cells; an overflowing count is treated as a
    // mismatch.
    if (linear->bias.size() != n_outputs ||
        __builtin_mul_overflow(n_features, n_outputs, &cells) || linear->weights.size() != cells) {
      throw TervaneError::model_format("linear model dimensions are invalid");
    }
    bool finite = true;
    for (float w : linear->weights) finite = finite && std::isfinite(w);
    for (float b : linear->bias) finite = finite && std::isfinite(b);
    if (!finite) throw TervaneError::model_format("linear model parameters must be finite");
  }
  // The records are checked only after the core layout has passed.
  if (boulevard) boulevard->validate(*this);
  if (ebm) ebm->validate(*this);
  validate_shrinkage();
}

// A shrunk model's best_iteration must be its last round. Example: 10 rounds require 9.
void BoostedModel::validate_shrinkage() const {
  if (!shrinkage) return;
  if (linear) throw TervaneError::model_format("gblinear models cannot carry a shrinkage record");
  const std::uint64_t rounds = num_boost_rounds();
  shrinkage->validate(rounds, n_outputs);
  if (best_iteration && (rounds == 0 || *best_iteration != rounds - 1)) {
    throw TervaneError::model_format("a shrunk model's best_iteration must be its last iteration");
  }
  const std::span<const float> weights =
      tree_weights.weights ? std::span<const float>(*tree_weights.weights) : std::span<const float>();
  // With no trees, a weight list is ignored and the record is matched as if unweighted.
  const bool explicit_weights = tree_weights.weights.has_value() && !trees_.empty();
  if ((explicit_weights && weights.size() != trees_.size()) ||
      !shrinkage->matches(explicit_weights ? weights : std::span<const float>(), base_score,
                          trees_per_round())) {
    throw TervaneError::model_format("the tree weights and intercepts do not match the shrinkage record");
  }
}

// Keeps the first k x p trees and takes intercepts and weights from the record's scaling. Example:
// k 4, p 3 keeps 12 trees; with k 0 the weights stay absent.
BoostedModel BoostedModel::shrunk_prefix(const Shrinkage& record, std::uint64_t k) const {
  const std::uint64_t p = trees_per_round();
  const ShrinkageScaling scaled = record.scaling(k, p);
  const std::uint64_t n = k * p;
  TERVANE_CHECK(n <= trees_.size(), "shrunk prefix beyond the trees");
  BoostedModel out =
      with_trees(std::vector<tree::RegTree>(trees_.begin(), trees_.begin() + static_cast<std::ptrdiff_t>(n)));
  out.base_score = scaled.intercepts;
  if (n != 0) out.tree_weights.weights = scaled.weights;
  Shrinkage prefix;
  prefix.factors.assign(record.factors.begin(), record.factors.begin() + static_cast<std::ptrdiff_t>(k));
  prefix.base_score = record.base_score;
  out.shrinkage = std::move(prefix);
  return out;
}

// ---- caches ---------------------------------------------------------------------------

const tree::CompactForest& BoostedModel::compact_forest() const {
  // Built once from trees_; emptied by trees_mut and push_tree_weighted.
  return forest_.get_or_init([&] { return tree::CompactForest::build(trees_); });
}

const tree::SlotForest& BoostedModel::slot_forest() const {
  // Building the slot forest builds the compact forest first if it is not yet cached.
  return slot_forest_.get_or_init([&] { return tree::SlotForest::build(compact_forest()); });
}

const Transform& BoostedModel::transform() const {
  return transform_.get_or_init(
      [&] { return Transform::for_objective(objective_, n_targets, max_delta_step_); });
}

}  // namespace tervane::model
