// Leaf kernel, ridge solvers and Boulevard kernel-ridge inference on hand-built models,
// against a direct long-double evaluation of the smoother's weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "inference/boulevard.h"
#include "inference/kernel.h"
#include "inference/solver.h"
#include "inference_testing.h"
#include "objective/distributional/special.h"
#include "pool_testing.h"
#include "test_config_support.h"

namespace tervane {
namespace {

using config::testing::error_of;
using inference::BoulevardInference;
using inference::BoulevardInfo;
using inference::KernelSolver;
using inference::LeafKernel;
using inference::NoiseVariance;
using inference::RidgeSolver;
using testing::boulevard_fixture;
using testing::pool_of;
using inference::Bounds;

BoulevardInfo info_of(double lr, double dropout, double subsample, double lambda, bool intercept) {
  BoulevardInfo info;
  info.learning_rate = lr;
  info.dropout = dropout;
  info.subsample = subsample;
  info.reg_lambda = lambda;
  info.intercept_from_labels = intercept;
  return info;
}

NoiseVariance known(double v) { return {NoiseVariance::Known{v}}; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The kernel straight from its definition: sum over trees of the shared leaf's weight.
struct DirectKernel {
  std::vector<std::uint32_t> train_leaves;
  std::uint64_t n, t;
  std::vector<std::map<std::uint32_t, double>> weights;  // per tree: node -> weight

  DirectKernel(const model::BoostedModel& m, const data::DMatrix& train, double s)
      : train_leaves(m.predict_leaf(train, model::Iterations::all()).values),
        n(train.n_rows()),
        t(m.trees().size()),
        weights(t) {
    for (std::uint64_t tr = 0; tr < t; ++tr) {
      std::map<std::uint32_t, std::uint64_t> counts;
      for (std::uint64_t i = 0; i < n; ++i) ++counts[train_leaves[i * t + tr]];
      for (auto [node, c] : counts) weights[tr][node] = 1.0 / ((s + double(c)) * double(t));
    }
  }
  std::vector<long double> row(const std::uint32_t* leaves) const {
    std::vector<long double> k(n, 0.0L);
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t tr = 0; tr < t; ++tr)
        if (leaves[tr] == train_leaves[j * t + tr]) k[j] += weights[tr].at(leaves[tr]);
    return k;
  }
};

// Solves a x = b by Gaussian elimination with partial pivoting in long double.
std::vector<long double> solve(std::vector<long double> a, std::vector<long double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[p * n + j]);
    std::swap(b[c], b[p]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const long double f = a[r * n + c] / a[c * n + c];
      for (std::size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = n; c-- > 0;) {
    for (std::size_t j = c + 1; j < n; ++j) b[c] -= a[c * n + j] * b[j];
    b[c] /= a[c * n + c];
  }
  return b;
}

// |w(x)|^2 of the query rows from the smoother's definition.
std::vector<double> reference_norms(const testing::BoulevardFixture& f, double lambda, double scale) {
  const model::BoostedModel& m = *f.model;
  const DirectKernel k(m, f.train, m.boulevard->reg_lambda / m.boulevard->subsample);
  const std::uint64_t n = k.n;
  std::vector<long double> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto row = k.row(&k.train_leaves[i * k.t]);
    for (std::uint64_t j = 0; j < n; ++j) a[i * n + j] = row[j] + (i == j ? lambda : 0.0L);
  }
  const auto q = m.predict_leaf(f.query, model::Iterations::all()).values;
  std::vector<double> out;
  for (std::uint64_t r = 0; r < f.query.n_rows(); ++r) {
    const auto u = solve(a, k.row(&q[r * k.t]));
    long double s = 0.0L;
    for (auto v : u) s += v;
    const long double c = m.boulevard->intercept_from_labels ? (1.0L - scale * s) / n : 0.0L;
    long double norm = 0.0L;
    for (auto v : u) norm += (scale * v + c) * (scale * v + c);
    out.push_back(static_cast<double>(norm));
  }
  return out;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], rel * std::fabs(want[i])) << "row " << i;
}

// ---- leaf kernel ----

TEST(LeafKernel, MatchesItsDefinitionAndRowsSumToOneForOneUnregularisedTree) {
  const auto f = boulevard_fixture(60, 3, 4, 3, info_of(0.5, 0.0, 0.8, 2.0, true));
  const auto leaves = f.model->predict_leaf(f.train, model::Iterations::all());
  const LeafKernel k = LeafKernel::build(*f.model, leaves.values, 60, 2.0 / 0.8);
  const DirectKernel direct(*f.model, f.train, 2.0 / 0.8);
  const std::vector<double> dense = inference::dense(k);
  for (std::uint64_t i = 0; i < 60; ++i) {
    const auto want = direct.row(&leaves.values[i * 4]);
    for (std::uint64_t j = 0; j < 60; ++j) EXPECT_NEAR(dense[i * 60 + j], double(want[j]), 1e-15);
    EXPECT_GT(dense[i * 60 + i], 0.0);
  }
  // add_row adds: twice the same row doubles it.
  std::vector<double> twice(60, 0.0);
  LeafKernel::Scratch s;
  k.add_row(5, s, twice);
  k.add_row(5, s, twice);
  for (std::uint64_t j = 0; j < 60; ++j) EXPECT_NEAR(twice[j], 2.0 * dense[5 * 60 + j], 1e-15);

  const auto one = boulevard_fixture(50, 2, 1, 3, info_of(1.0, 0.0, 1.0, 0.0, false));
  const auto l1 = one.model->predict_leaf(one.train, model::Iterations::all());
  const std::vector<double> d1 = inference::dense(LeafKernel::build(*one.model, l1.values, 50, 0.0));
  for (std::uint64_t i = 0; i < 50; ++i) {
    double sum = 0.0;
    for (std::uint64_t j = 0; j < 50; ++j) sum += d1[i * 50 + j];
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

TEST(LeafKernel, RefusesRowsThatDoNotReachTheGrownCovers) {
  const auto f = boulevard_fixture(60, 3, 3, 3, info_of(0.5, 0.0, 1.0, 1.0, true));
  const data::DMatrix fewer = f.train.select_rows(std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto leaves = f.model->predict_leaf(fewer, model::Iterations::all());
  // The first leaf in tree then node order whose cover exceeds its count among the rows.
  std::string want;
  for (std::uint64_t t = 0; t < 3 && want.empty(); ++t) {
    const auto& nodes = f.model->trees()[t].nodes;
    for (std::uint64_t id = 0; id < nodes.size() && want.empty(); ++id) {
      if (!nodes[id].is_leaf()) continue;
      std::uint64_t c = 0;
      for (std::uint64_t i = 0; i < 10; ++i) c += leaves.values[i * 3 + t] == id;
      if (double(c) < nodes[id].sum_hess)
        want = "invalid train: leaf " + std::to_string(id) + " of tree " + std::to_string(t) + " was grown on " +
               std::to_string(int(nodes[id].sum_hess)) + " rows but only " + std::to_string(c) +
               " of these rows reach it: pass the rows the model was trained on (or refit on)";
    }
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(error_of([&] { LeafKernel::build(*f.model, leaves.values, 10, 1.0); }), want);
}

// ---- solvers ----

TEST(RidgeSolver, SizeLimitsAndLandmarkChoice) {
  EXPECT_EQ(error_of([] { RidgeSolver::exact_from_dense({}, 8193, 1.0); }),
            "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8193; use "
            "`KernelSolver::Nystrom`");
  EXPECT_EQ(error_of([] { RidgeSolver::landmark_rows(10000, 8193, 1); }),
            "invalid parameter `solver`: the Nyström solver takes at most 8192 landmarks, got 8193");
  EXPECT_EQ(error_of([] { RidgeSolver::landmark_rows(9000, UINT64_MAX, 1); }),
            "invalid parameter `solver`: the Nyström solver takes at most 8192 landmarks, got 9000");
  EXPECT_EQ(error_of([] { RidgeSolver::check_feature_size(UINT64_MAX / 4, 8192); }).rfind(
                "invalid parameter `solver`: the Nyström features of", 0),
            0u);
  // All rows in natural order when m >= n, whatever the seed; else a seeded sorted draw.
  EXPECT_EQ(RidgeSolver::landmark_rows(5, UINT64_MAX, 3), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  const auto a = RidgeSolver::landmark_rows(1000, 20, 9);
  EXPECT_EQ(a, RidgeSolver::landmark_rows(1000, 20, 9));
  EXPECT_NE(a, RidgeSolver::landmark_rows(1000, 20, 10));
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_EQ(a.size(), 20u);
}

TEST(RidgeSolver, ExactFactorsTheLargestAllowedSystem) {
  // One stump over 8192 rows: the kernel is block-constant, K + lambda I well conditioned.
  std::vector<float> x(8192);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i % 7);
  tree::RegTree t = tree::RegTree::with_root(8192.0f);
  tree::TreeSplit s;
  s.threshold = 3.0f;
  t.expand(0, s, 0.0f, 0.0f, 0.0f, 0.0f);
  const model::BoostedModel m = testing::model_of({t}, 1);
  const auto leaves = m.predict_leaf(data::DMatrix::from_dense_vec(std::move(x), 8192, 1), model::Iterations::all());
  const LeafKernel k = LeafKernel::build(m, leaves.values, 8192, 1.0);
  const RidgeSolver solver = pool_of(8)->install([&] { return RidgeSolver::exact(k, 2.0); });
  EXPECT_EQ(solver.n_rows, 8192u);
  // Solving the kernel's own column e_0 + ... gives back a consistent result: (K + 2I) v = b.
  std::vector<double> b(8192, 0.0);
  b[0] = 1.0;
  std::vector<double> v = b;
  solver.solve_vectors(v, 1, 2.0);
  std::vector<double> kv(8192, 0.0), row(8192);
  LeafKernel::Scratch sc;
  std::fill(row.begin(), row.end(), 0.0);
  k.add_row(0, sc, row);
  double check = 2.0 * v[0];
  for (std::size_t j = 0; j < 8192; ++j) check += row[j] * v[j];
  EXPECT_NEAR(check, 1.0, 1e-9);
}

TEST(RidgeSolver, NystromKeepsOneOfRowsThatShareEveryLeaf) {
  // Every training row twice: twin rows have identical kernel rows, so at most half of the
  // landmarks can be pivots.
  const auto f = boulevard_fixture(30, 2, 2, 2, info_of(0.5, 0.0, 1.0, 1.0, true));
  std::vector<std::uint64_t> twice;
  for (std::uint64_t i = 0; i < 30; ++i) twice.insert(twice.end(), {i, i});
  const data::DMatrix rows = f.train.select_rows(twice);
  const auto leaves = f.model->predict_leaf(rows, model::Iterations::all());
  const LeafKernel k = LeafKernel::build(*f.model, leaves.values, 60, 1.0);
  const RidgeSolver solver = RidgeSolver::nystrom(k, 2.0, 60, 0);
  EXPECT_GT(solver.rank, 0u);
  EXPECT_LE(solver.rank, 30u);
}

TEST(RidgeSolver, SolveVectorsLeavesPartialVectorsAndZerosAlone) {
  const auto f = boulevard_fixture(40, 2, 3, 3, info_of(0.5, 0.0, 1.0, 1.0, true));
  const auto leaves = f.model->predict_leaf(f.train, model::Iterations::all());
  const LeafKernel k = LeafKernel::build(*f.model, leaves.values, 40, 1.0);
  for (const KernelSolver& choice : {KernelSolver::exact(), KernelSolver::nystrom(15, 3)}) {
    const RidgeSolver solver = RidgeSolver::build(k, 2.0, choice);
    std::vector<double> block(2 * 40 + 3, 0.0);
    for (std::size_t i = 0; i < 40; ++i) block[i] = double(i % 5) - 2.0;
    block[80] = 7.0;
    solver.solve_vectors(block, 2, 2.0);
    for (std::size_t i = 40; i < 80; ++i) EXPECT_EQ(block[i], 0.0);  // a zero vector stays zero
    EXPECT_EQ(block[80], 7.0);                                       // not a whole vector
    std::vector<double> empty;
    solver.solve_vectors(empty, 0, 2.0);
  }
}

// ---- Boulevard inference ----

TEST(BoulevardInference, WeightNormsMatchTheSmootherDefinition) {
  // 40 rows reach fewer than the 64 leaves: Z^T k(x) then runs over the training rows
  // rather than over per-leaf feature sums.
  struct Case {
    BoulevardInfo info;
    std::uint64_t parallel;
    std::uint64_t rows;
  };
  for (const Case& c : {Case{info_of(0.3, 0.0, 0.8, 1.0, true), 1, 90}, Case{info_of(0.8, 0.25, 1.0, 0.0, false), 1, 90},
                        Case{info_of(1.0, 0.0, 0.5, 2.0, true), 4, 90}, Case{info_of(0.3, 0.0, 0.8, 1.0, true), 1, 40}}) {
    const auto f = boulevard_fixture(c.rows, 3, 8, 3, c.info, 45, 11, c.parallel);
    const auto inf = BoulevardInference::fit(f.model, f.train, known(1.0), KernelSolver::exact());
    const double a = c.parallel > 1 ? double(c.parallel - 1) : c.info.learning_rate * (1.0 - c.info.dropout);
    const double b = c.parallel > 1 ? double(c.parallel) : a + 1.0;
    EXPECT_DOUBLE_EQ(inf.lambda(), 1.0 / a);
    EXPECT_DOUBLE_EQ(inf.scale(), b / a);
    expect_close(inf.weight_norms(f.query), reference_norms(f, inf.lambda(), inf.scale()), 1e-9);
    // Nystrom with every row a landmark is the exact smoother.
    const auto ny = BoulevardInference::fit(f.model, f.train, known(1.0), KernelSolver::nystrom(1000, 5));
    expect_close(ny.weight_norms(f.query), inf.weight_norms(f.query), 1e-6);
  }
}

TEST(BoulevardInference, BlocksAndThreadsDoNotChangeABit) {
  const auto f = boulevard_fixture(300, 4, 12, 4, info_of(0.5, 0.0, 0.8, 1.0, true), 33);
  for (const KernelSolver& choice : {KernelSolver::exact(), KernelSolver::nystrom(120, 4)}) {
    std::vector<std::vector<double>> results;
    for (std::size_t threads : {1, 8}) {
      results.push_back(pool_of(threads)->install([&] {
        const auto inf = BoulevardInference::fit(f.model, f.train, known(1.0), choice);
        std::vector<double> out = inf.solver().factor;
        const auto norms = inf.weight_norms(f.query);
        EXPECT_EQ(norms.size(), 33u);
        out.insert(out.end(), norms.begin(), norms.end());
        out.insert(out.end(), inf.solver().feature_matrix.begin(), inf.solver().feature_matrix.end());
        // Row 32 alone gives what it gave as the second block of the 33 rows.
        const data::DMatrix last = f.query.select_rows(std::vector<std::uint64_t>{32});
        EXPECT_EQ(inf.weight_norms(last)[0], norms[32]);
        return out;
      }));
    }
    EXPECT_TRUE(same_bits(results[0], results[1]));
  }
}

TEST(BoulevardInference, RowsOutsideEveryTrainingLeafGetTheInterceptNorm) {
  // A stump whose right leaf no training row reaches (cover 0, weight 0).
  tree::RegTree t = tree::RegTree::with_root(10.0f);
  tree::TreeSplit s;
  s.threshold = 5.0f;
  t.expand(0, s, 0.0f, 10.0f, 0.0f, 0.0f);
  std::vector<float> x(10, 1.0f);
  for (bool intercept : {true, false}) {
    model::BoostedModel m = testing::model_of({t}, 1);
    m.boulevard = info_of(0.5, 0.0, 1.0, 1.0, intercept);
    std::vector<float> y(10, 1.0f);
    const auto train = data::DMatrix::from_dense_vec(std::vector<float>(x), 10, 1).with_label_matrix(y, 1);
    const auto inf = BoulevardInference::fit(std::make_shared<const model::BoostedModel>(m), train, known(1.0),
                                             KernelSolver::exact());
    const auto norms = inf.weight_norms(data::DMatrix::from_dense_vec({9.0f}, 1, 1));
    EXPECT_EQ(norms[0], intercept ? 10.0 * 0.01 : 0.0);
  }
}

TEST(BoulevardInference, IntervalsAndNoise) {
  const auto f = boulevard_fixture(80, 3, 6, 3, info_of(0.5, 0.0, 1.0, 1.0, true), 20);
  const auto inf = BoulevardInference::fit(f.model, f.train, known(2.0), KernelSolver::exact());
  EXPECT_EQ(inf.noise_variance(), 2.0);
  const auto norms = inf.weight_norms(f.query);
  const auto p = f.model->predict(f.query, model::Iterations::best()).values;
  const double z = objective::special::norm_ppf(0.1 * -0.5 + 1.0);
  const auto conf = inf.confidence_intervals(f.query, 0.1);
  const auto pred = inf.prediction_intervals(f.query, 0.1);
  const auto repr = inf.reproduction_intervals(f.query, 0.1);
  ASSERT_EQ(conf.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const double h = z * std::sqrt(2.0 * norms[i]);
    EXPECT_EQ(conf[i].lower, double(p[i]) - h);
    EXPECT_EQ(conf[i].upper, double(p[i]) + h);
    EXPECT_GT(pred[i].upper - pred[i].lower, conf[i].upper - conf[i].lower);
    EXPECT_NEAR(repr[i].upper - double(p[i]), std::sqrt(2.0) * h, 1e-12 * h);
  }
  for (auto [alpha, shown] : {std::pair{0.0, "0"}, {1.0, "1"}, {std::nan(""), "NaN"}}) {
    EXPECT_EQ(error_of([&] { inf.confidence_intervals(f.query, alpha); }),
              std::string("invalid parameter `alpha`: must be in (0, 1), got ") + shown);
  }

  // The training residual: mean of (y - p)^2 over the training rows.
  const auto train_fit = BoulevardInference::fit(f.model, f.train, {NoiseVariance::Train{}}, KernelSolver::exact());
  const auto pt = f.model->predict(f.train, model::Iterations::best()).values;
  double want = 0.0;
  for (std::size_t i = 0; i < 80; ++i) {
    const double d = double((*f.train.labels())[i]) - double(pt[i]);
    want += d * d;
  }
  EXPECT_DOUBLE_EQ(train_fit.noise_variance(), want / 80.0);
}

TEST(BoulevardInference, CalibratedIntervalsScaleByTheHoldoutQuantile) {
  const auto f = boulevard_fixture(80, 3, 6, 3, info_of(0.5, 0.0, 1.0, 1.0, true), 20);
  EXPECT_EQ(error_of([&] {
              BoulevardInference::fit(f.model, f.train, known(1.0), KernelSolver::exact())
                  .calibrated_prediction_intervals(f.query, 0.1);
            }),
            "invalid parameter `noise`: calibrated intervals need `NoiseVariance::Holdout` rows");
  // The training rows as holdout: the score of a row is |y - p| over the half-width.
  const auto rows = std::make_shared<const data::DMatrix>(f.train);
  const auto inf = BoulevardInference::fit(f.model, f.train, {NoiseVariance::Holdout{rows}}, KernelSolver::exact());
  const auto h = inf.prediction_intervals(f.train, 0.2);
  std::vector<double> scores;
  for (std::size_t i = 0; i < 80; ++i) {
    const double mid = (h[i].lower + h[i].upper) / 2;
    scores.push_back(std::fabs(double((*f.train.labels())[i]) - mid) / ((h[i].upper - h[i].lower) / 2));
  }
  const double q = conformal::conformal_quantile(scores, 0.2);
  const auto plain = inf.prediction_intervals(f.query, 0.2);
  const auto cal = inf.calibrated_prediction_intervals(f.query, 0.2);
  ASSERT_EQ(cal.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    const double mid = (plain[i].lower + plain[i].upper) / 2, half = q * ((plain[i].upper - plain[i].lower) / 2);
    EXPECT_EQ(cal[i].lower, mid - half);
    EXPECT_EQ(cal[i].upper, mid + half);
  }
  // Too few holdout rows for alpha: every interval is the whole line.
  const auto few = std::make_shared<const data::DMatrix>(f.train.select_rows(std::vector<std::uint64_t>{0, 1, 2}));
  const auto wide = BoulevardInference::fit(f.model, f.train, {NoiseVariance::Holdout{few}}, KernelSolver::exact())
                        .calibrated_prediction_intervals(f.query, 0.2);
  const double inf_v = std::numeric_limits<double>::infinity();
  for (const Bounds& b : wide) EXPECT_TRUE(b.lower == -inf_v && b.upper == inf_v);
}

TEST(BoulevardInference, RefusesWhatItCannotFit) {
  const auto f = boulevard_fixture(50, 3, 4, 3, info_of(0.5, 0.0, 1.0, 1.0, true), 10);
  const auto fit = [&](const data::DMatrix& train, NoiseVariance noise) {
    return error_of([&] { BoulevardInference::fit(f.model, train, noise, KernelSolver::exact()); });
  };
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(std::vector<float>(150, 0.5f), 50, 3);
  auto holdout = std::make_shared<const data::DMatrix>(f.query);
  const std::vector<float> ones(50, 1.0f), twos(50, 2.0f), margins(50, 0.0f);
  EXPECT_EQ(fit(data::DMatrix(0, 3, data::DenseStorage{}), known(1.0)), "empty dataset: train");
  EXPECT_EQ(fit(data::DMatrix::from_dense_vec(std::vector<float>(50 * 2), 50, 2), known(1.0)),
            "dimension mismatch: train (expected 3, got 2)");
  EXPECT_EQ(fit(unlabelled, {NoiseVariance::Train{}}), "invalid train: needs labels");
  EXPECT_EQ(fit(data::DMatrix(f.train).with_weights(twos), known(1.0)),
            "invalid train: row weights other than 1 are not supported: Boulevard inference assumes equal "
            "noise per row");
  EXPECT_EQ(fit(data::DMatrix(f.train).with_base_margin(margins), known(1.0)),
            "invalid train: base margins are not supported by Boulevard inference");
  EXPECT_EQ(fit(f.train, {NoiseVariance::Holdout{holdout}}), "invalid holdout: needs labels");
  for (auto [v, shown] : {std::pair{0.0, "0"}, {-1.5, "-1.5"}, {std::nan(""), "NaN"}, {INFINITY, "inf"}}) {
    EXPECT_EQ(fit(unlabelled, known(v)),
              std::string("invalid parameter `noise`: the noise variance must be finite and > 0, got ") + shown);
  }
  // Weights of exactly 1 are fine, and known noise needs no labels.
  EXPECT_EQ(fit(data::DMatrix(f.train).with_weights(ones), known(1.0)), "no error");

  model::BoostedModel plain = *f.model;
  plain.boulevard.reset();
  EXPECT_EQ(error_of([&] {
              BoulevardInference::fit(std::make_shared<const model::BoostedModel>(plain), f.train, known(1.0),
                                      KernelSolver::exact());
            }),
            "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard`");
  model::BoostedModel empty = f.model->with_trees({});
  empty.boulevard = f.model->boulevard;
  EXPECT_EQ(error_of([&] {
              BoulevardInference::fit(std::make_shared<const model::BoostedModel>(empty), f.train, known(1.0),
                                      KernelSolver::exact());
            }),
            "incompatible model for `model`: has no trees (trained for 0 rounds), so its leaf kernel has no rows");

  const auto inf = BoulevardInference::fit(f.model, f.train, known(1.0), KernelSolver::exact());
  EXPECT_EQ(error_of([&] { inf.weight_norms(data::DMatrix(f.query).with_weights(std::vector<float>(10, 2.0f))); }),
            "invalid data: row weights other than 1 are not supported: Boulevard inference assumes equal noise "
            "per row");
}

}  // namespace
}  // namespace tervane
