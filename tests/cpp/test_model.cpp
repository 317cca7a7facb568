// The boosted model container: rounds and iteration ranges, tree weights, importance,
// caches, structural validation, the checked conversion, and the shrinkage record.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "data_testing.h"
#include "model/model.h"
#include "model/unchecked.h"
#include "tree_testing.h"

namespace tervane::model {
namespace {

using tree::RegTree;
using tree::TreeSplit;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

RegTree stump(std::uint32_t feature = 0, std::uint64_t size_leaf_vector = 0) {
  RegTree t = RegTree::with_root(1.0f, size_leaf_vector);
  t.expand(0, TreeSplit{feature, true, 0.5f, std::nullopt}, -1.0f, 1, 1.0f, 1);
  return t;
}

BoostedModel model_with(std::uint64_t n_trees, std::uint64_t n_outputs = 1, std::uint64_t npt = 1) {
  return testing::model_of(std::vector<RegTree>(n_trees, stump()), 2, n_outputs, npt);
}

// Twelve trees with 3 outputs and 2 parallel trees give 3 × 2 = 6 trees per round, so 12 / 6 = 2
// rounds.
TEST(BoostedModel, RoundsAndLayout) {
  BoostedModel m = model_with(12, 3, 2);
  EXPECT_EQ(m.trees_per_round(), 6u);
  EXPECT_EQ(m.num_boost_rounds(), 2u);
  EXPECT_NO_THROW(m.validate_structure());
  // A 13th tree no longer divides into whole rounds, and num_class 0 no longer agrees with 3
  // outputs; the error message reports all four layout figures.
  m.trees_mut().push_back(stump());
  m.num_class = 0;
  m.set_objective(ModelObjective(), 0.0);
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: invalid output layout: 3 outputs, num_class 0, num_parallel_tree 2, 13 trees",
                       m.validate_structure());
  // Stumps with a leaf vector of width 3 produce all three outputs from one tree, so each round
  // holds a single tree and two trees make two rounds.
  BoostedModel v = testing::model_of(std::vector<RegTree>(2, stump(0, 3)), 2, 3);
  EXPECT_EQ(v.trees_per_round(), 1u);
  EXPECT_EQ(v.num_boost_rounds(), 2u);
  EXPECT_NO_THROW(v.validate_structure());
  // best_iteration 0 keeps only round 0, which here is one tree.
  v.best_iteration = 0;
  EXPECT_EQ(v.effective_num_trees(), 1u);
  EXPECT_EQ(BoostedModel().num_boost_rounds(), 0u);
}

TEST(BoostedModel, ResolveIterations) {
  BoostedModel m = model_with(10);
  // With best_iteration 4, best() resolves to the half-open range {0, 5}; included ends add one
  // and excluded starts add one, so excluded(2) starts at 3.
  m.best_iteration = 4;
  using B = Bound;
  struct Case {
    Iterations iterations;
    RoundRange range;
  };
  const Case ok[] = {
      {Iterations::best(), {0, 5}},
      {Iterations::all(), {0, 10}},
      {Iterations::between(B::included(0), B::included(9)), {0, 10}},
      {Iterations::between(B::excluded(2), B::unbounded()), {3, 10}},
      {Iterations::rounds(4, 4), {4, 4}},
  };
  // The parameter name passed in is the one quoted in any error text, as the `slice` case below
  // shows.
  for (const Case& c : ok) EXPECT_EQ(m.resolve_iterations(c.iterations, "iterations"), c.range);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // End 12 is past the model's 10 rounds, which is an incompatible model rather than a bad
  // parameter.
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `iterations`: 2..12 is out of range for a model with 10 iterations",
                       m.resolve_iterations(Iterations::rounds(2, 12), "iterations"));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, "invalid parameter `slice`: 7..3 is an inverted range",
                       m.resolve_iterations(Iterations::rounds(7, 3), "slice"));
  // Excluding kMax as a start needs kMax + 1, and including kMax as an end needs an exclusive end
  // of kMax + 1; both exceed u64, so both are refused instead of wrapping.
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, "invalid parameter `iterations`: range bound overflows",
                       m.resolve_iterations(Iterations::between(B::excluded(kMax), B::unbounded()), "iterations"));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, "invalid parameter `iterations`: range bound overflows",
                       m.resolve_iterations(Iterations::between(B::unbounded(), B::included(kMax)), "iterations"));
  // A gblinear model has no trees, so best() and a start-0 range both resolve to the empty {0, 0};
  // any other start is refused with a hint to pass `..`.
  BoostedModel lin = model_with(0);
  lin.linear = LinearModel{{0, 0}, {0}};
  EXPECT_EQ(lin.resolve_iterations(Iterations::best(), "iterations"), (RoundRange{0, 0}));
  EXPECT_EQ(lin.resolve_iterations(Iterations::between(B::included(0), B::unbounded()), "iterations"),
            (RoundRange{0, 0}));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `iterations`: gblinear models have no boosting iterations to "
                       "select; pass `..`",
                       lin.resolve_iterations(Iterations::between(B::included(1), B::unbounded()), "iterations"));
  // kMax / 3 + 1 = 6148914691236517206, and times 3 that is 18446744073709551618, one past kMax +
  // 1, so the product overflows; a factor of 1 never overflows.
  EXPECT_NO_THROW(BoostedModel::check_iteration_size(kMax, 1));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                       "invalid parameter `num_parallel_tree`: 3 parallel trees for 6148914691236517206 outputs "
                       "overflow the trees per iteration",
                       BoostedModel::check_iteration_size(kMax / 3 + 1, 3));
}

TEST(BoostedModel, TreeWeights) {
  BoostedModel m = model_with(2);
  // Without explicit weights, every tree counts with weight 1.
  EXPECT_FALSE(m.has_non_unit_tree_weights());
  // Pushing a non-unit weight materializes the list: ones for the two existing trees, then 0.5.
  m.push_tree_weighted(stump(), 0.5f);
  EXPECT_EQ(*m.tree_weights.weights, (std::vector<float>{1.0f, 1.0f, 0.5f}));
  EXPECT_TRUE(m.has_non_unit_tree_weights());
  (*m.tree_weights.weights)[2] = kNaN;
  // NaN is not equal to 1, so it also counts as a non-unit weight.
  EXPECT_TRUE(m.has_non_unit_tree_weights());
  TreeWeights w{std::vector<float>{1, 2, 3, 4, 5, 6}};
  // With 2 trees per round, the six weights form rounds [1,2], [3,4] and [5,6]; selecting rounds 0
  // to 3 with step 2 keeps rounds 0 and 2.
  EXPECT_EQ(*w.select(RoundSelection{0, 3, 2}, 2).weights, (std::vector<float>{1, 2, 5, 6}));
  // An empty selection and a list that was never materialized both give no weights at all rather
  // than an empty list.
  EXPECT_FALSE(w.select(RoundSelection{2, 2, 1}, 2).weights);
  EXPECT_FALSE(TreeWeights{}.select(RoundSelection{0, 3, 1}, 2).weights);
  // Round 3 lies past the three rounds present, so selecting it panics.
  EXPECT_THROW(w.select(RoundSelection{0, 4, 1}, 2), Panic);
  // materialize truncates a longer list to the given count and pads a shorter one with 1.
  w.materialize(4);
  EXPECT_EQ(*w.weights, (std::vector<float>{1, 2, 3, 4}));
  w.materialize(5);
  EXPECT_EQ(*w.weights, (std::vector<float>{1, 2, 3, 4, 1}));
}

TEST(BoostedModel, FeatureImportance) {
  // Features 2, 2 and 0 split nodes 0, 1 and 2; the gains and covers are set so each importance
  // type gives distinct numbers.
  RegTree t = RegTree::with_root(1.0f);
  t.expand(0, TreeSplit{2, true, 0.0f, std::nullopt}, 0, 1, 0, 1);
  t.expand(1, TreeSplit{2, true, 0.0f, std::nullopt}, 0, 1, 0, 1);
  t.expand(2, TreeSplit{0, true, 0.0f, std::nullopt}, 0, 1, 0, 1);
  t.nodes[0].split_gain = 1.0f;
  t.nodes[1].split_gain = 3.0f;
  t.nodes[2].split_gain = 5.0f;
  t.nodes[0].sum_hess = 8.0f;
  t.nodes[1].sum_hess = 2.0f;
  // Node 2 keeps cover 1, so feature 2 has weight 2, total gain 1 + 3 = 4 (mean 2) and total cover
  // 8 + 2 = 10 (mean 5), while feature 0 has gain 5 and cover 1.
  const BoostedModel m = testing::model_of({t}, 3);
  using M = std::map<std::uint32_t, double>;
  EXPECT_EQ(m.feature_importance(ImportanceType::Weight), (M{{0, 1.0}, {2, 2.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::Gain), (M{{0, 5.0}, {2, 2.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::TotalGain), (M{{0, 5.0}, {2, 4.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::TotalCover), (M{{0, 1.0}, {2, 10.0}}));
  EXPECT_EQ(m.feature_importance(ImportanceType::Cover), (M{{0, 1.0}, {2, 5.0}}));
  // A model without trees yields an empty map, not zero entries.
  EXPECT_TRUE(model_with(0).feature_importance(ImportanceType::Gain).empty());
}

TEST(BoostedModel, CachesFollowTheirInputs) {
  BoostedModel m = model_with(2);
  EXPECT_EQ(m.compact_forest().trees.size(), 2u);
  // The default objective maps raw scores elementwise.
  EXPECT_EQ(m.transform().kind(), Transform::Kind::Elementwise);
  const BoostedModel copy = m;
  EXPECT_EQ(&copy.compact_forest(), &m.compact_forest());  // a filled cache is shared by copies
  EXPECT_EQ(copy.transform().loss(), m.transform().loss());
  // Adding a tree drops m's forest cache, so it is rebuilt with three trees.
  m.push_tree_weighted(stump(), 1.0f);
  EXPECT_EQ(m.compact_forest().trees.size(), 3u);
  // Going through trees_mut also invalidates the cache, even for a removal.
  m.trees_mut().pop_back();
  EXPECT_EQ(m.compact_forest().trees.size(), 2u);
  // The copy still holds the earlier shared cache, so edits to m never reach it.
  EXPECT_EQ(copy.compact_forest().trees.size(), 2u);
  const tree::CompactForest* forest = &m.compact_forest();
  objective::ObjectiveParts parts;
  parts.num_class = 2;
  // Changing the objective rebuilds the transform (softmax picks an Argmax) but leaves the forest
  // cache at the same address.
  m.set_objective(ModelObjective(*objective::Objective::from_parts("multi:softmax", parts)), 0.0);
  EXPECT_EQ(m.transform().kind(), Transform::Kind::Argmax);
  EXPECT_EQ(&m.compact_forest(), forest);  // kept
  // with_trees builds a new forest from the given trees and carries no tree weights over, while
  // the cached loss is kept.
  const BoostedModel w = copy.with_trees({stump(1)});
  EXPECT_EQ(w.transform().loss(), copy.transform().loss());  // the cached loss travels
  EXPECT_EQ(w.compact_forest().trees[0].max_feature, 1u);
  EXPECT_FALSE(w.tree_weights.weights);
}

// Each edit breaks a valid two-tree model, and the expected text shows which check fires first;
// the first edit breaks both features and outputs, and the feature-count check wins.
TEST(BoostedModel, StructuralValidationOrder) {
  struct Case {
    const char* text;
    void (*edit)(BoostedModel&);
  };
  const Case cases[] = {
      {"model has an invalid feature count", [](BoostedModel& m) { m.n_features = 0; m.n_outputs = 0; }},
      {"invalid output layout: 1 outputs, num_class 0, num_parallel_tree 1, 2 trees",
       [](BoostedModel& m) { m.n_targets = 0; }},
      {"invalid output layout: 1 outputs, num_class 2, num_parallel_tree 1, 2 trees",
       [](BoostedModel& m) { m.num_class = 2; }},
      {"invalid output layout: 1 outputs, num_class 0, num_parallel_tree 1, 2 trees",
       [](BoostedModel& m) { m.trees_mut()[1] = stump(0, 2); }},
      {"invalid objective parameters: max_delta_step -0.000001 is not finite and >= 0",
       [](BoostedModel& m) { m.set_objective(m.objective(), -1e-6); }},
      {"objective `reg:squarederror` has 1 outputs but the model stores 2",
       [](BoostedModel& m) { m.n_outputs = 2; m.base_score = {0, 0}; m.trees_mut().clear(); }},
      {"best_iteration 2 is out of range for 2 iterations", [](BoostedModel& m) { m.best_iteration = 2; }},
      {"base_score must hold one finite value per output (1 outputs, got [0.5, NaN])",
       [](BoostedModel& m) { m.base_score = {0.5f, kNaN}; }},
      {"base_score must hold one finite value per output (1 outputs, got [inf])",
       [](BoostedModel& m) { m.base_score = {std::numeric_limits<float>::infinity()}; }},
      {"tree_weights length does not match trees", [](BoostedModel& m) { m.tree_weights.weights = {{1.0f}}; }},
      {"tree weights must be finite", [](BoostedModel& m) { m.tree_weights.weights = {{1.0f, kNaN}}; }},
      {"tree 1 contains invalid nodes", [](BoostedModel& m) { m.trees_mut()[1].nodes[0].split_feature = 2; }},
      {"linear model dimensions are invalid",
       [](BoostedModel& m) { m.trees_mut().clear(); m.linear = LinearModel{{1.0f}, {0.0f}}; }},
      {"linear model parameters must be finite",
       [](BoostedModel& m) { m.trees_mut().clear(); m.linear = LinearModel{{1.0f, kNaN}, {0.0f}}; }},
      {"gblinear models have no boosting iterations, but best_iteration is 0",
       [](BoostedModel& m) { m.trees_mut().clear(); m.linear = LinearModel{{1.0f, 1.0f}, {0.0f}}; m.best_iteration = 0; }},
      {"invalid Boulevard record: dropout must be in [0, 1)",
       [](BoostedModel& m) { m.boulevard = inference::BoulevardInfo{}; m.boulevard->dropout = 1.0; }},
      {"invalid EBM record: 0 tree terms for 2 trees", [](BoostedModel& m) { m.ebm = ebm::EbmInfo{}; }},
      {"gblinear models cannot carry a shrinkage record",
       [](BoostedModel& m) { m.trees_mut().clear(); m.linear = LinearModel{{1.0f, 1.0f}, {0.0f}}; m.shrinkage = Shrinkage{}; }},
  };
  // The untouched model must pass, so every failure below comes from its edit alone.
  ASSERT_NO_THROW(model_with(2).validate_structure());
  for (const Case& c : cases) {
    BoostedModel m = model_with(2);
    // Each case starts from a fresh model, so the edits never pile up.
    c.edit(m);
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text, m.validate_structure());
  }
  BoostedModel zero = model_with(2);
  // -0.0 compares as >= 0, so a negative zero max_delta_step is accepted.
  zero.set_objective(zero.objective(), -0.0);
  EXPECT_NO_THROW(zero.validate_structure());
}

TEST(BoostedModel, RefusesWhatTheCompactEncodingCannotHold) {
  // Feature index 134217728 is refused by both validate_structure and the compact forest build,
  // while one less is accepted.
  BoostedModel m = testing::model_of({stump(134217728u)}, 134217729u);
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: feature index 134217728 does not fit the compact split encoding",
                       m.validate_structure());
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: feature index 134217728 does not fit the compact split encoding",
                       m.compact_forest());
  m.trees_mut()[0].nodes[0].split_feature = 134217727u;
  EXPECT_NO_THROW(m.validate_structure());
  EXPECT_EQ(m.compact_forest().trees[0].max_feature, 134217727u);
}

// num_class is set only for two or more outputs, and base_score holds one zero per output; the
// model starts with no trees.
UncheckedBoostedModel unchecked(std::uint64_t n_outputs, std::string objective) {
  UncheckedBoostedModel u;
  u.objective = std::move(objective);
  u.n_outputs = n_outputs;
  u.num_class = n_outputs >= 2 ? n_outputs : 0;
  u.n_targets = 1;
  u.n_features = 2;
  u.num_parallel_tree = 1;
  u.base_score.assign(n_outputs, 0.0f);
  return u;
}

// The optional size_leaf_vector is passed through as given, so a tree can leave it unstated; an
// unstated width builds the stump with width 0.
UncheckedRegTree unchecked_tree(std::optional<std::uint64_t> size_leaf_vector) {
  const RegTree t = stump(0, size_leaf_vector.value_or(0));
  return UncheckedRegTree{t.nodes, {}, size_leaf_vector, t.leaf_vectors, std::nullopt};
}

TEST(BoostedModel, TryFrom) {
  UncheckedBoostedModel two = unchecked(2, "multi:softprob");
  two.trees = {unchecked_tree(2), unchecked_tree(2)};
  // A multi-output model needs every tree to state its leaf vector width, and the error names the
  // first tree that does not.
  two.trees[1].size_leaf_vector.reset();
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: tree 1 of a 2-output model does not state size_leaf_vector",
                       BoostedModel::try_from(two));
  two.trees[1].size_leaf_vector = 2;
  EXPECT_EQ(BoostedModel::try_from(two).num_boost_rounds(), 2u);
  UncheckedBoostedModel one = unchecked(1, "count:poisson");
  one.trees = {unchecked_tree(std::nullopt)};
  // An empty weight list converts to no weights at all.
  one.tree_weights = {};
  BoostedModel m = BoostedModel::try_from(one);
  // count:poisson gets max_delta_step 0.7 when none is given, while reg:squarederror below gets 0.
  EXPECT_EQ(m.max_delta_step(), 0.7);
  EXPECT_FALSE(m.tree_weights.weights);
  EXPECT_EQ(m.objective().name(), "count:poisson");
  one.objective = "reg:squarederror";
  // A one-tree model keeps its single stated weight.
  one.tree_weights = {0.5f};
  m = BoostedModel::try_from(one);
  EXPECT_EQ(m.max_delta_step(), 0.0);
  EXPECT_EQ(*m.tree_weights.weights, std::vector<float>{0.5f});
  one.objective = "my:loss";
  // An unknown objective name is kept under the named-objective tag rather than refused.
  EXPECT_EQ(BoostedModel::try_from(one).objective().tag(), kNamedObjectiveTag);
  UncheckedBoostedModel gamma = unchecked(2, "dist:gamma");
  gamma.num_class = 0;
  EXPECT_EQ(BoostedModel::try_from(gamma).objective().name(), "dist:gamma");
  // A distribution that is explicitly empty contradicts dist:gamma and is refused, quoted as None.
  gamma.objective_params.distribution = std::optional<objective::DistFamily>();
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat,
                       "model format error: objective parameters name distribution None for objective `dist:gamma`",
                       BoostedModel::try_from(gamma));
  UncheckedBoostedModel broken = unchecked(1, "reg:squarederror");
  broken.n_features = 0;
  // try_from runs the structural checks, so a zero feature count fails here too.
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: model has an invalid feature count",
                       BoostedModel::try_from(broken));
}

TEST(Shrinkage, Scaling) {
  const Shrinkage s{{1.0, 0.5, 0.8}, {2.0f}};
  const ShrinkageScaling a = s.scaling(3, 1);
  // A round's weight is the product of the factors after it: 0.5 × 0.8 = 0.4, then 0.8, then 1.0
  // for the last round.
  EXPECT_EQ(a.weights, (std::vector<float>{0.4f, 0.8f, 1.0f}));
  // The intercept is scaled by the product of all factors, computed in double and rounded to float
  // once.
  EXPECT_EQ(a.intercepts, std::vector<float>{static_cast<float>(2.0 * 0.4)});
  const ShrinkageScaling b = s.scaling(2, 2);
  // Using only the first two rounds gives weights 0.5 and 1, each repeated for the 2 trees per
  // round.
  EXPECT_EQ(b.weights, (std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}));
  // With zero rounds the intercept stays unscaled.
  EXPECT_EQ(s.scaling(0, 2).intercepts, std::vector<float>{2.0f});
  // Asking for more rounds than there are factors panics.
  EXPECT_THROW(s.scaling(4, 1), Panic);
}

TEST(Shrinkage, RecordValidation) {
  struct Case {
    std::vector<double> factors;
    std::vector<float> base;
    const char* text;  // nullptr: valid
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{}, {0.0f}, nullptr},
      {{1.0, 0.5}, {0.0f}, nullptr},
      {{1.0}, {0.0f}, "the shrinkage record holds 1 coefficients for 2 iterations"},
      {{0.9, 1.0}, {0.0f}, "shrinkage coefficients must be in (0, 1], the first one 1"},
      {{1.0, 0.0}, {0.0f}, "shrinkage coefficients must be in (0, 1], the first one 1"},
      {{1.0, 1.5}, {0.0f}, "shrinkage coefficients must be in (0, 1], the first one 1"},
      {{1.0, nan}, {0.0f}, "shrinkage coefficients must be in (0, 1], the first one 1"},
      {{1.0, 1.0}, {0.0f, 1.0f}, "the shrinkage record must hold one finite intercept per output (1 outputs, got [0.0, 1.0])"},
      {{1.0, 1.0}, {kNaN}, "the shrinkage record must hold one finite intercept per output (1 outputs, got [NaN])"},
  };
  for (const Case& c : cases) {
    const Shrinkage s{c.factors, c.base};
    // An empty record stands for a model with zero rounds; every other case is checked against 2
    // rounds and 1 output.
    const std::uint64_t rounds = c.factors.empty() ? 0 : 2;
    if (c.text == nullptr) {
      EXPECT_NO_THROW(s.validate(rounds, 1));
    } else {
      EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text, s.validate(rounds, 1));
    }
  }
}

BoostedModel shrunk(std::uint64_t rounds) {
  // Each of the `rounds` rounds holds 2 trees for 2 outputs; the factors are 1 then 0.5, and the
  // weights and intercepts come from the record, so the model matches it.
  BoostedModel m = model_with(rounds * 2, 2);
  Shrinkage s{std::vector<double>(rounds, 0.5), {1.0f, -2.0f}};
  s.factors[0] = 1.0;
  const ShrinkageScaling scaled = s.scaling(rounds, 2);
  m.tree_weights.weights = scaled.weights;
  m.base_score = scaled.intercepts;
  m.shrinkage = s;
  return m;
}

TEST(Shrinkage, ModelMustMatchItsRecord) {
  ASSERT_NO_THROW(shrunk(3).validate_structure());
  const char* mismatch = "model format error: the tree weights and intercepts do not match the shrinkage record";
  BoostedModel last_bit = shrunk(3);
  float& w = (*last_bit.tree_weights.weights)[0];
  // Adding one to the bit pattern moves the weight by one ulp, and even that is a mismatch, so the
  // comparison is exact.
  w = std::bit_cast<float>(std::bit_cast<std::uint32_t>(w) + 1);
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, mismatch, last_bit.validate_structure());
  BoostedModel intercept = shrunk(3);
  // For 3 rounds the intercepts are scaled by 1 × 0.5 × 0.5 = 0.25, giving -0.5; the unscaled -2
  // does not match.
  intercept.base_score[1] = -2.0f;
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, mismatch, intercept.validate_structure());
  BoostedModel unweighted = shrunk(3);
  // With factors below 1, absent weights cannot stand for the scaled ones.
  unweighted.tree_weights.weights.reset();
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, mismatch, unweighted.validate_structure());
  BoostedModel ones = shrunk(1);  // one round: all weights 1, so absent weights match too
  ones.tree_weights.weights.reset();
  EXPECT_NO_THROW(ones.validate_structure());
  BoostedModel best = shrunk(3);
  // A shrunk model's best_iteration may only be its last round, which is 2 for 3 rounds.
  best.best_iteration = 1;
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: a shrunk model's best_iteration must be its last iteration",
                       best.validate_structure());
  best.best_iteration = 2;
  EXPECT_NO_THROW(best.validate_structure());
}

TEST(Shrinkage, ShrunkPrefix) {
  const BoostedModel m = shrunk(3);
  // Keeping one round restores weights of 1, the unscaled intercepts {1, -2} and a one-factor
  // record.
  const BoostedModel one = m.shrunk_prefix(*m.shrinkage, 1);
  EXPECT_EQ(one.trees().size(), 2u);
  EXPECT_EQ(*one.tree_weights.weights, (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(one.base_score, (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(one.shrinkage->factors, std::vector<double>{1.0});
  EXPECT_NO_THROW(one.validate_structure());
  const BoostedModel two = m.shrunk_prefix(*m.shrinkage, 2);
  // Two rounds rescale by the kept factors only: 0.5 for round 0 and 1 for round 1.
  EXPECT_EQ(*two.tree_weights.weights, (std::vector<float>{0.5f, 0.5f, 1.0f, 1.0f}));
  EXPECT_NO_THROW(two.validate_structure());
  // A zero-round prefix has no weights, and it still validates.
  const BoostedModel none = m.shrunk_prefix(*m.shrinkage, 0);
  EXPECT_FALSE(none.tree_weights.weights);
  EXPECT_NO_THROW(none.validate_structure());
  // A prefix longer than the three rounds present panics.
  EXPECT_THROW(m.shrunk_prefix(*m.shrinkage, 4), Panic);
}

}  // namespace
}  // namespace tervane::model
