// Virtual ensembles (member spacing, refusals, member margins for plain and shrinkage
// models), the uncertainty decompositions per objective kind, model-level transforms and
// predictive distributions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "data_testing.h"
#include "model/model.h"
#include "model/predict.h"
#include "objective/loss.h"
#include "tree_testing.h"

namespace tervane::model {
namespace {

using data::DMatrix;
using data::Rows;
using tree::RegTree;

// Written into one class's leaf to show that a NaN margin spreads into the softmax probabilities.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares bit patterns, so NaNs with equal bits match and 0.0 differs from -0.0; == would fail on
// any NaN.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// Builds the named objective from parts carrying num_class and installs it on the model.
void set_objective(BoostedModel& m, const char* name, std::uint64_t num_class = 0) {
  objective::ObjectiveParts parts;
  parts.num_class = num_class;
  m.set_objective(ModelObjective(*objective::Objective::from_parts(name, parts)), 0.0);
}

// Rounds of single-leaf trees, round r adding leaves[r][k] to output k.
BoostedModel leaf_rounds(const std::vector<std::vector<float>>& leaves, std::uint64_t n_features = 2) {
  // The output count comes from the first round, so every round must list the same number of
  // leaves. Trees are stored round by round, so round r, output j sits at index r × k + j.
  // base_score is zeroed so that a margin is just the sum of its leaves.
  const std::uint64_t k = leaves.front().size();
  std::vector<RegTree> trees;
  for (const std::vector<float>& round : leaves) {
    for (const float v : round) {
      RegTree t = RegTree::with_root(1.0f);
      t.nodes[0].leaf_value = v;
      trees.push_back(std::move(t));
    }
  }
  BoostedModel m = testing::model_of(std::move(trees), n_features, k);
  m.base_score.assign(k, 0.0f);
  return m;
}

// All features are zero; single-leaf trees ignore them, so only the row and column counts matter.
DMatrix rows_of(std::uint64_t rows, std::uint64_t cols = 2) {
  return DMatrix::from_dense_vec(std::vector<float>(rows * cols, 0.0f), rows, cols);
}

// Worked spacings: 10 rounds and 3 members give 8, 9, 10, and 100 rounds and 4 members give 64,
// 76, 88, 100 (steps of 12). best_iteration 9 caps 20 rounds at 10 usable, and 2 members take 8
// and 10. 4 rounds and 1 member give 4. In each case the last member uses every usable round, and
// margins hold rows × members values.
TEST(VirtualEnsembles, MemberRounds) {
  struct Case {
    std::uint64_t rounds;
    std::optional<std::uint64_t> best;
    std::uint64_t count;
    std::vector<std::uint64_t> members;
  };
  const std::vector<Case> cases = {
      {10, {}, 3, {8, 9, 10}},
      {100, {}, 4, {64, 76, 88, 100}},
      {20, 9, 2, {8, 10}},  // best_iteration 9 leaves 10 usable rounds
      {4, {}, 1, {4}},
  };
  for (const Case& c : cases) {
    BoostedModel m = leaf_rounds(std::vector<std::vector<float>>(c.rounds, {0.5f}));
    m.best_iteration = c.best;
    const std::uint64_t count = c.members.size();
    const VirtualEnsembles ve = m.predict_virtual_ensembles(rows_of(3), count);
    EXPECT_EQ(ve.member_rounds, c.members) << c.rounds << " " << count;
    EXPECT_EQ(ve.margins.size(), 3 * count);
  }
}

// Model kinds are refused first, each tried with count 0. Count 0 is then refused even on the
// three-column matrix, so the count check precedes the feature check. A count needs 2 × count
// iterations: 3 needs 6 against 5, and 2^63 would need 2^64, reported as 18446744073709551615.
// Only after that are the feature count and base_margin length checked.
TEST(VirtualEnsembles, Refusals) {
  BoostedModel m = leaf_rounds(std::vector<std::vector<float>>(5, {0.5f}));
  BoostedModel lin = m.with_trees({});
  lin.linear = LinearModel{{1.0f, 1.0f}, {0.0f}};
  BoostedModel ebm = m;
  ebm.ebm = ebm::EbmInfo{};
  BoostedModel boulevard = m;
  boulevard.boulevard = inference::BoulevardInfo{};
  const DMatrix ok = rows_of(2);
  const DMatrix narrow = rows_of(2, 3);
  // Six margins on two rows of a one-output model, where two are expected.
  const DMatrix odd = rows_of(2).with_base_margin(std::vector<float>(6, 0.0f));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `model`: gblinear models have no boosting iterations to form virtual "
                       "ensembles from",
                       lin.predict_virtual_ensembles(ok, 0));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `model`: an EBM's trees are ordered by bag, stage, and term, so its "
                       "iteration prefixes are not the models of fewer rounds",
                       ebm.predict_virtual_ensembles(ok, 0));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `model`: a Boulevard model's leaves carry its average over every round, "
                       "so its iteration prefixes are not the models of fewer rounds; its variance comes from "
                       "`inference::BoulevardInference`",
                       boulevard.predict_virtual_ensembles(ok, 0));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, "invalid parameter `virtual_ensembles_count`: must be at least 1",
                       m.predict_virtual_ensembles(narrow, 0));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `virtual_ensembles_count`: 3 virtual ensembles need a model of at "
                       "least 6 iterations, this one has 5",
                       m.predict_virtual_ensembles(narrow, 3));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `virtual_ensembles_count`: 9223372036854775808 virtual ensembles need "
                       "a model of at least 18446744073709551615 iterations, this one has 5",
                       m.predict_virtual_ensembles(ok, std::uint64_t{1} << 63));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, "dimension mismatch: prediction feature count (expected 2, got 3)",
                       m.predict_virtual_ensembles(narrow, 2));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch,
                       "dimension mismatch: prediction base_margin length (expected 2, got 6)",
                       m.predict_virtual_ensembles(odd, 2));
}

// Every member's margins are the model's margins after its rounds, bit for bit, for plain
// models, shrinkage models, and shrinkage models given a base margin.
TEST(VirtualEnsembles, MemberMarginsArePrefixMargins) {
  Rng rng(6);
  const std::uint64_t cols = 3, rows = 40;
  const std::vector<float> values = testing::random_data(rng, rows, cols, 0.1);
  testing::RandomTreeOptions o;
  std::vector<RegTree> trees;
  for (int t = 0; t < 24; ++t) trees.push_back(testing::random_tree(rng, values, cols, o));
  BoostedModel plain = testing::model_of(std::vector<RegTree>(trees), cols, 2);
  plain.tree_weights.weights.emplace();
  // plain gets a random weight per tree, offset by 0.25.
  for (int t = 0; t < 24; ++t) plain.tree_weights.weights->push_back(0.25f + rng.next_f32());
  BoostedModel shrunk = testing::model_of(std::move(trees), cols, 2);
  // Twelve rates, one per round for 24 trees over 2 outputs, and one intercept per output.
  // scaling(12, 2) turns them into the tree weights and base scores that the shrinkage model
  // carries, and validate_structure must accept the result.
  Shrinkage record{{1.0, 0.5, 0.875, 1.0, 0.75, 0.5, 0.5, 0.625, 0.75, 1.0, 0.5, 0.25}, {0.25f, -1.5f}};
  const ShrinkageScaling scaled = record.scaling(12, 2);
  shrunk.tree_weights.weights = scaled.weights;
  shrunk.base_score = scaled.intercepts;
  shrunk.shrinkage = record;
  ASSERT_NO_THROW(shrunk.validate_structure());
  // One margin per row, r × 0.5, forty in all.
  std::vector<float> bm(rows);
  for (std::uint64_t r = 0; r < rows; ++r) bm[r] = static_cast<float>(r) * 0.5f;
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols);
  const DMatrix with_bm = DMatrix::from_dense_vec(std::vector<float>(values), rows, cols).with_base_margin(bm);
  for (const BoostedModel* m : {&plain, &shrunk}) {
    for (const DMatrix* data : {&d, &with_bm}) {
      const VirtualEnsembles ve = m->predict_virtual_ensembles(*data, 4);
      // Four members of a 12-round model are spaced one round apart, ending at round 12.
      ASSERT_EQ(ve.member_rounds, (std::vector<std::uint64_t>{9, 10, 11, 12}));
      EXPECT_EQ(ve.width, 2u);
      const std::size_t cells = rows * 2;
      for (std::size_t i = 0; i < 4; ++i) {
        // Each member must match, bit for bit, the margins of rounds 0 up to its member round. Its
        // predictions must match those margins after the model's transform. Member i's block
        // starts at i × rows × 2.
        const std::vector<float> want =
            m->margins_of(Rows::matrix(*data), Iterations::rounds(0, ve.member_rounds[i])).values;
        EXPECT_TRUE(same_bits(std::span(ve.margins).subspan(i * cells, cells), want)) << i;
        std::vector<float> probs = want;
        m->transform().apply(probs, 2);
        EXPECT_TRUE(same_bits(std::span(ve.predictions).subspan(i * cells, cells), probs)) << i;
      }
    }
  }
  // An argmax transform leaves one class per row and member.
  set_objective(plain, "multi:softmax", 2);
  const VirtualEnsembles classes = plain.predict_virtual_ensembles(d, 3);
  EXPECT_EQ(classes.width, 1u);
  EXPECT_EQ(classes.predictions.size(), 3 * rows);
}

TEST(Uncertainty, RegressionAndBinary) {
  // Four rounds adding 1, 2, 3, 4: two members use 3 and 4 rounds (margins 6 and 10).
  BoostedModel m = leaf_rounds({{1.0f}, {2.0f}, {3.0f}, {4.0f}});
  const DMatrix d = rows_of(2);
  // Margins 6 and 10 average to 8. Knowledge 4 is their spread, ((6 - 8)² + (10 - 8)²) / 2, with
  // no n - 1 correction. Regression leaves data and total unset.
  Uncertainty u = m.predict_uncertainty(d, 2);
  EXPECT_EQ(u.mean.values, (std::vector<double>{8.0, 8.0}));
  EXPECT_EQ(u.knowledge.values, (std::vector<double>{4.0, 4.0}));
  EXPECT_FALSE(u.data);
  EXPECT_FALSE(u.total);
  // A single member has nothing to spread, so knowledge is 0.
  u = m.predict_uncertainty(d, 1);
  EXPECT_EQ(u.knowledge.values, (std::vector<double>{0.0, 0.0}));

  // Binary: margins 0 in every member give p = 0.5, entropy ln 2 and no knowledge.
  BoostedModel b = leaf_rounds({{0.0f}, {0.0f}, {0.0f}, {0.0f}});
  set_objective(b, "binary:logistic");
  u = b.predict_uncertainty(d, 2);
  EXPECT_EQ(u.mean.values[0], 0.5);
  EXPECT_NEAR(u.data->values[0], std::log(2.0), 1e-15);
  EXPECT_NEAR(u.total->values[0], std::log(2.0), 1e-15);
  EXPECT_NEAR(u.knowledge.values[0], 0.0, 1e-15);
  // A margin above 37 gives p = 1: no (1 - p) term, entropy 0.
  BoostedModel sure = leaf_rounds({{20.0f}, {20.0f}, {20.0f}, {20.0f}});
  set_objective(sure, "binary:logistic");
  u = sure.predict_uncertainty(d, 2);
  EXPECT_EQ(u.mean.values[0], 1.0);
  EXPECT_EQ(u.data->values[0], 0.0);
  EXPECT_EQ(u.total->values[0], 0.0);
  // Members at margins -2 and 2: the mean is 0.5 (total ln 2), each member's entropy is lower.
  BoostedModel split = leaf_rounds({{0.0f}, {-2.0f}, {0.0f}, {4.0f}});
  set_objective(split, "binary:logistic");
  u = split.predict_uncertainty(d, 2);
  const double p = 1.0 / (std::exp(2.0) + 1.0);
  const double h = -p * std::log(p) - (1.0 - p) * std::log(1.0 - p);
  EXPECT_NEAR(u.mean.values[0], 0.5, 1e-15);
  EXPECT_NEAR(u.data->values[0], h, 1e-15);
  EXPECT_NEAR(u.knowledge.values[0], std::log(2.0) - h, 1e-15);
}

TEST(Uncertainty, MulticlassAndDistributions) {
  // One member of all 4 rounds has margins (0, 0, NaN): the leaf NaN in the last class carries
  // into every probability.
  BoostedModel m = leaf_rounds({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, kNaN}});
  set_objective(m, "multi:softmax", 3);
  const DMatrix d = rows_of(1);
  const Uncertainty u = m.predict_uncertainty(d, 1);
  EXPECT_EQ(u.mean.width, 3u);
  // Knowledge is one value per row; the mean keeps one value per class.
  EXPECT_EQ(u.knowledge.width, 1u);
  // One member whose last class margin is NaN: its probabilities are NaN.
  EXPECT_TRUE(std::isnan(u.mean.values[0]));
  BoostedModel clean = leaf_rounds({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}});
  set_objective(clean, "multi:softprob", 3);
  // Data is the average member entropy, (H(p1) + ln 3) / 2, since the second member is uniform.
  // Total is the entropy of the averaged probabilities, and knowledge is their difference.
  const Uncertainty c = clean.predict_uncertainty(d, 2);  // members at (1, 0, 0) and (0, 0, 0)
  const double e = std::exp(1.0);
  const double p1[3] = {e / (e + 2.0), 1.0 / (e + 2.0), 1.0 / (e + 2.0)};
  const auto entropy = [](const double* p) { return -(p[0] * std::log(p[0]) + p[1] * std::log(p[1]) + p[2] * std::log(p[2])); };
  const double mean[3] = {(p1[0] + 1.0 / 3.0) / 2.0, (p1[1] + 1.0 / 3.0) / 2.0, (p1[2] + 1.0 / 3.0) / 2.0};
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.mean.values[k], mean[k], 1e-15);
  EXPECT_NEAR(c.data->values[0], (entropy(p1) + std::log(3.0)) / 2.0, 1e-15);
  EXPECT_NEAR(c.total->values[0], entropy(mean), 1e-15);
  EXPECT_NEAR(c.knowledge.values[0], entropy(mean) - (entropy(p1) + std::log(3.0)) / 2.0, 1e-15);

  // dist:poisson: rate exp(clamp(margin)); variance = rate; a margin of 50 is read as 30.
  BoostedModel poisson = leaf_rounds({{25.0f}, {25.0f}, {0.0f}, {0.0f}});
  set_objective(poisson, "dist:poisson");
  // Both members sit at margin 50 (3 and 4 rounds), so both rates are exp(30). Data equals that
  // rate, and identical members give knowledge 0.
  const Uncertainty pu = poisson.predict_uncertainty(d, 2);
  EXPECT_EQ(pu.mean.values[0], std::exp(30.0));
  EXPECT_EQ(pu.data->values[0], std::exp(30.0));
  EXPECT_EQ(pu.knowledge.values[0], 0.0);
  // dist:normal: mean m0, sd exp(m1); members (1, 0) and (3, ln 2).
  BoostedModel normal = leaf_rounds({{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}, {2.0f, static_cast<float>(std::log(2.0))}});
  set_objective(normal, "dist:normal");
  // The mean of the member means is (1 + 3) / 2 = 2, and knowledge is their spread, 1. Data
  // averages the variances 1 and sd2², where sd2 repeats the float rounding of ln 2 before exp.
  // Total is exactly knowledge plus data.
  const Uncertainty nu = normal.predict_uncertainty(d, 2);
  EXPECT_EQ(nu.mean.values[0], 2.0);
  EXPECT_EQ(nu.knowledge.values[0], 1.0);
  const double sd2 = std::exp(static_cast<double>(static_cast<float>(std::log(2.0))));
  EXPECT_NEAR(nu.data->values[0], (1.0 + sd2 * sd2) / 2.0, 1e-12);
  EXPECT_EQ(nu.total->values[0], nu.knowledge.values[0] + nu.data->values[0]);
}

// Count 0 would itself be refused, so getting the objective message shows the objective is checked
// first. A named custom objective is refused the same way.
TEST(Uncertainty, RefusedObjectivesComeFirst) {
  BoostedModel m = leaf_rounds({{0.0f}, {0.0f}});
  const DMatrix d = rows_of(1);
  for (const char* name : {"binary:hinge", "rank:ndcg"}) {
    set_objective(m, name);
    EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                         std::string("incompatible model for `objective`: uncertainty is defined for regression, "
                                     "`dist:*`, and probabilistic classification objectives, not `") +
                             name + "`",
                         m.predict_uncertainty(d, 0));
  }
  m.set_objective(ModelObjective::named("my_loss"), 0.0);
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and "
                       "probabilistic classification objectives, not `my_loss`",
                       m.predict_uncertainty(d, 1));
}

// 30 rows × 3 outputs make 90 cells. The span-writing transform must match predict() and
// transform_margins bit for bit. 7 margins are not whole rows of 3, and the message expects 9; an
// output of 30 cells is refused against 90. Under multi:softmax the same margins give one class
// per row: 30 values of width 1.
TEST(ModelTransforms, TransformMarginsInto) {
  Rng rng(8);
  const std::uint64_t cols = 3;
  const std::vector<float> values = testing::random_data(rng, 30, cols, 0.1);
  testing::RandomTreeOptions o;
  std::vector<RegTree> trees;
  for (int t = 0; t < 6; ++t) trees.push_back(testing::random_tree(rng, values, cols, o));
  BoostedModel m = testing::model_of(std::move(trees), cols, 3);
  const DMatrix d = DMatrix::from_dense_vec(std::vector<float>(values), 30, cols);
  const Predictions<float> margins = m.margins_of(Rows::matrix(d), Iterations::all());
  std::vector<float> out(90);
  m.transform_margins_into(margins.values, out);
  EXPECT_TRUE(same_bits(out, m.predict(d, Iterations::all()).values));
  EXPECT_TRUE(same_bits(m.transform_margins(margins).values, out));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch,
                       "dimension mismatch: margins (whole rows of the model's outputs) (expected 9, got 7)",
                       m.transform_margins_into(std::span(margins.values).first(7), out));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, "dimension mismatch: transformed predictions (expected 90, got 30)",
                       m.transform_margins_into(margins.values, std::span(out).first(30)));
  set_objective(m, "multi:softmax", 3);
  std::vector<float> classes(30);
  m.transform_margins_into(margins.values, classes);
  EXPECT_TRUE(same_bits(classes, m.predict(d, Iterations::all()).values));
  const Predictions<float> t = m.transform_margins(margins);
  EXPECT_EQ(t.width, 1u);
  EXPECT_TRUE(same_bits(t.values, classes));
}

TEST(ModelTransforms, PredictDistribution) {
  BoostedModel poisson = leaf_rounds({{40.0f}});
  // A margin of 40 is clamped to 30, so the Poisson rate is exp(30) and the second parameter is 0.
  set_objective(poisson, "dist:poisson");
  const std::vector<objective::Dist> p = poisson.predict_distribution(rows_of(2), Iterations::all());
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].family, objective::DistFamily::Poisson);
  EXPECT_EQ(p[0].first, std::exp(30.0));
  EXPECT_EQ(p[0].second, 0.0);
  struct Case {
    const char* name;
    objective::DistFamily family;
    double first;
    double second;
  };
  const std::vector<Case> cases = {
      {"dist:normal", objective::DistFamily::Normal, 1.5, std::exp(-0.5)},
      {"dist:lognormal", objective::DistFamily::LogNormal, 1.5, std::exp(-0.5)},
      {"dist:gamma", objective::DistFamily::Gamma, std::exp(1.5), std::exp(-0.5)},
      {"dist:negbinomial", objective::DistFamily::NegativeBinomial, std::exp(1.5), std::exp(-0.5)},
  };
  // Two rounds sum to margins 1.5 and -0.5. Normal and lognormal take 1.5 as the first parameter,
  // gamma and negative binomial take exp(1.5), and all four take exp(-0.5) as the second.
  for (const Case& c : cases) {
    BoostedModel m = leaf_rounds({{1.0f, -1.0f}, {0.5f, 0.5f}});
    set_objective(m, c.name);
    const std::vector<objective::Dist> dists = m.predict_distribution(rows_of(1), Iterations::all());
    ASSERT_EQ(dists.size(), 1u);
    EXPECT_EQ(dists[0].family, c.family) << c.name;
    EXPECT_EQ(dists[0].first, c.first) << c.name;
    EXPECT_EQ(dists[0].second, c.second) << c.name;
  }
  // A squared-error model is refused. A three-column matrix fails the feature check against the
  // Poisson model's two features.
  BoostedModel plain = leaf_rounds({{1.0f}});
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `objective`: `reg:squarederror` does not predict distributions; train "
                       "with a `dist:*` objective",
                       plain.predict_distribution(rows_of(1), Iterations::all()));
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, "dimension mismatch: prediction feature count (expected 2, got 3)",
                       poisson.predict_distribution(rows_of(1, 3), Iterations::all()));
}

}  // namespace
}  // namespace tervane::model
