// Conformal prediction: the rank and total-order selection of the conformal quantile,
// rounding that never loses coverage, the calibration checks, split conformal and
// conformalized quantile intervals in their three band forms, and thread-count
// independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "conformal/calibration.h"
#include "conformal/conformalized_quantile.h"
#include "conformal/quantile.h"
#include "conformal/split_conformal.h"
#include "data/dmatrix.h"
#include "data_testing.h"
#include "model/model.h"
#include "objective/loss.h"
#include "pool_testing.h"
#include "rng.h"
#include "text/number_text.h"
#include "tree_testing.h"

namespace tervane::conformal {
namespace {

using data::DMatrix;
using model::BoostedModel;
using tree::RegTree;

// Float and double infinities and a quiet NaN serve as expected values; where sign or NaN-ness
// matters, the tests compare bit patterns through bits() instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bit patterns tells -0 from +0 and one NaN from another, and lets a NaN equal itself,
// which operator== on floating values does not do.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Orders doubles as IEEE totalOrder: -NaN < -inf < negatives < -0 < +0 < positives < +inf < +NaN.
// The selection results are checked against this order.
bool total_less(double a, double b) {
  const auto key = [](double x) {
    const auto i = std::bit_cast<std::int64_t>(x);
    // For a negative bit pattern, the arithmetic shift gives all ones, which cast and shifted
    // right once becomes 0x7FFF…F. The XOR then flips every bit but the sign, so larger magnitudes
    // get smaller keys. Non-negative patterns XOR with 0 and keep their order. Example: -0.0 is
    // 0x8000…0, its key is 0xFFFF…F, that is -1, just below the key 0 of +0.0.
    return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
  };
  return key(a) < key(b);
}

// An alpha whose conformal rank among n scores is k.
double alpha_for_rank(std::uint64_t n, std::uint64_t k) {
  // The cases in RankAndQuantile follow k = n + 1 − floor((n + 1)·alpha). Here (n + 1)·alpha comes
  // out as n + 1 − k + 0.5, whose floor is n + 1 − k even after the division rounds, so the rank
  // is k. Example with n = 3, k = 1: alpha = 3.5 / 4 = 0.875, floor(3.5) = 3, and the rank is 4 −
  // 3 = 1. For 1 ≤ k ≤ n, alpha stays inside (0, 1).
  return (static_cast<double>(n + 1 - k) + 0.5) / static_cast<double>(n + 1);
}

// Builds the named objective with the given class count and installs it on the model; step_model
// calls it after setting the model's output fields.
void set_objective(BoostedModel& m, const char* name, std::uint64_t num_class = 0) {
  objective::ObjectiveParts parts;
  parts.num_class = num_class;
  m.set_objective(model::ModelObjective(*objective::Objective::from_parts(name, parts)), 0.0);
}

// A model over one feature: x0 < threshold gives left, else right, plus the base scores.
// Each output has its own tree; `left` and `right` hold one value per output.
std::shared_ptr<BoostedModel> step_model(std::vector<float> left, std::vector<float> right, float threshold = 0.0f,
                                         const char* objective = "reg:squarederror") {
  // The output count comes from left, so right must hold at least as many values.
  const std::uint64_t k = left.size();
  std::vector<RegTree> trees;
  for (std::uint64_t o = 0; o < k; ++o) {
    RegTree t = RegTree::with_root(1.0f);
    tree::TreeSplit s;
    s.threshold = threshold;
    // Node 0 becomes a split on threshold with this output's two leaf values, giving one
    // single-split tree per output.
    t.expand(0, s, left[o], 1.0f, right[o], 1.0f);
    trees.push_back(std::move(t));
  }
  auto m = std::make_shared<BoostedModel>(testing::model_of(std::move(trees), 1, k));
  // Zero base scores make each prediction equal a leaf value, so the tests' expected intervals can
  // be worked out by hand.
  m->base_score.assign(k, 0.0f);
  // Marks the model as a k-output regression. OutputsBand later overrides num_class and the
  // objective to make a classifier instead.
  m->num_class = 0;
  m->n_targets = k;
  set_objective(*m, objective);
  return m;
}

// Both leaves hold value, so every row predicts it whatever its feature.
std::shared_ptr<BoostedModel> constant_model(float value) { return step_model({value}, {value}); }

DMatrix column(std::vector<float> x) {
  const std::uint64_t n = x.size();
  // An empty input builds a zero-row, one-column matrix directly; the calibration tests use it to
  // reach the no-rows error.
  if (n == 0) return DMatrix(0, 1, data::DenseStorage{});
  return DMatrix::from_dense_vec(std::move(x), n, 1);
}

DMatrix labelled(std::vector<float> x, const std::vector<float>& y) {
  // Adds one label column, with one label per row, which is the layout calibration_labels accepts.
  return column(std::move(x)).with_label_matrix(y, 1);
}

// Every feature is 0, so with step_model's default threshold 0 the test x0 < 0 fails and each row
// takes the right leaf.
DMatrix labelled(const std::vector<float>& y) { return labelled(std::vector<float>(y.size(), 0.0f), y); }

TEST(ConformalQuantile, RankAndQuantile) {
  struct Case {
    double alpha;
    std::vector<double> scores;
    std::uint64_t k;
    double q;
  };
  // q is the k-th smallest score, or +inf when k exceeds the number of scores. In the last case n
  // = 6, 7 × 0.3 = 2.1 and k = 7 − 2 = 5, and the fifth of 0, 10, 20, 30, 40, 50 is 40. The empty
  // set still has rank 1, which no score fills.
  const std::vector<Case> cases = {
      {0.1, {3, 9, 1, 4, 8, 2, 7, 6, 5}, 9, 9},  // 10 - floor(1.0): the largest
      {0.1, {3, 1, 4, 8, 2, 7, 6, 5}, 9, kInf},  // 9 - floor(0.9) = 9 > 8
      {0.5, {5, -1, 2}, 2, 2},                   // 4 - 2: the median
      {0.5, {}, 1, kInf},
      {0.9, {4, 2, 6}, 1, 2},  // 4 - floor(3.6): the smallest
      {0.3, {10, 0, 20, 50, 30, 40}, 5, 40},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conformal_rank(c.scores.size(), c.alpha), c.k) << c.alpha << " " << c.scores.size();
    // A fresh copy goes in each time because conformal_quantile takes a mutable vector; c.scores
    // stays intact for the failure message.
    std::vector<double> s = c.scores;
    EXPECT_EQ(conformal_quantile(s, c.alpha), c.q) << c.alpha << " " << c.scores.size();
  }
}

TEST(ConformalQuantile, SelectsInTotalOrder) {
  // Negating a NaN sets its sign bit. The assertion confirms this, so the sets really hold a NaN
  // of each sign.
  const double neg_nan = -kNaN;
  ASSERT_TRUE(std::signbit(neg_nan));
  // The sets mix signed zeros, NaNs of both signs, infinities and repeats, so each rank checks
  // where the selection places these against the total order.
  const std::vector<std::vector<double>> sets = {
      {1.0, kNaN, -0.0, 3.5, -kInf, 0.0, neg_nan, 1.0, -2.0, kInf, 0.0, -0.0},
      {kNaN, kNaN, 2.0, kNaN, -1.0, kNaN, kNaN},
      {neg_nan, 7.0, neg_nan, 7.0, 7.0, -3.0},
  };
  for (const std::vector<double>& set : sets) {
    std::vector<double> sorted = set;
    std::sort(sorted.begin(), sorted.end(), total_less);
    const std::uint64_t n = set.size();
    // Every rank from 1 to n is checked. The ASSERT confirms that alpha_for_rank reached rank k
    // before the bit comparison runs.
    for (std::uint64_t k = 1; k <= n; ++k) {
      const double alpha = alpha_for_rank(n, k);
      ASSERT_EQ(conformal_rank(n, alpha), k);
      std::vector<double> s = set;
      EXPECT_EQ(bits(conformal_quantile(s, alpha)), bits(sorted[k - 1])) << "n " << n << " k " << k;
    }
  }
}

TEST(ConformalQuantile, LargeRunsOfTies) {
  // A constant model ties every score; a selection that splits ties badly never returns.
  const std::uint64_t n = 400001;
  struct Case {
    std::vector<double> fill;  // repeated over the scores
    double q;
  };
  // With {0.25, NaN}, the even indices hold 200001 copies of 0.25 and the odd ones hold 200000
  // NaNs, so rank 360002 falls on a NaN. With {-0, 0, 0} there are 133334 negative zeros, so rank
  // 360002 is +0.
  const std::vector<Case> cases = {
      {{0.25}, 0.25},
      {{kNaN}, kNaN},
      {{0.25, kNaN}, kNaN},     // half NaN: the 0.9 rank lands among them
      {{-0.0, 0.0, 0.0}, 0.0},  // +0 sorts after -0
  };
  for (const Case& c : cases) {
    std::vector<double> s(n);
    // The scores cycle through fill, with index i taking fill[i % size].
    for (std::uint64_t i = 0; i < n; ++i) s[i] = c.fill[i % c.fill.size()];
    EXPECT_EQ(bits(conformal_quantile(s, 0.1)), bits(c.q));
  }
}

TEST(ConformalQuantile, LargeSetsMatchASort) {
  // Large sets select from a bracket found by sampling every (n / 4096)-th score; skewed
  // samples must still give the k-th score.
  Rng rng(5);
  const std::uint64_t n = 300007;
  // 300007 / 4096 = 73, so positions 0, 73, 146 and so on are the sampled ones that the skewed
  // fills target.
  const std::uint64_t stride = n / 4096;
  const auto normal = [&](std::uint64_t) { return rng.normal_pair().first; };
  // Every seventh index holds a NaN: positive at odd indices such as 7, negative at even ones such
  // as 0 and 14.
  const auto with_nans = [&](std::uint64_t i) { return i % 7 == 0 ? (i % 2 ? kNaN : -kNaN) : rng.next_f64(); };
  // Sampled positions hold the largest scores, or one repeated value below all others.
  const auto sample_high = [&](std::uint64_t i) { return i % stride == 0 ? 1e6 + static_cast<double>(i) : rng.next_f64(); };
  const auto sample_tied = [&](std::uint64_t i) { return i % stride == 0 ? -1.0 : rng.next_f64(); };
  // Only three distinct values, which gives long runs of ties at every rank.
  const auto few_values = [&](std::uint64_t) { return static_cast<double>(rng.below(3)); };
  const std::vector<std::function<double(std::uint64_t)>> fills = {normal, with_nans, sample_high, sample_tied,
                                                                   few_values};
  for (std::size_t f = 0; f < fills.size(); ++f) {
    std::vector<double> set(n);
    // All fills draw from one generator in index order, so each set can be reproduced from seed 5.
    for (std::uint64_t i = 0; i < n; ++i) set[i] = fills[f](i);
    std::vector<double> sorted = set;
    std::sort(sorted.begin(), sorted.end(), total_less);
    // The ranks run from near the top to near the bottom. At 0.01, k = 300008 − floor(3000.08) =
    // 297008; at 0.999, k = 300008 − floor(299707.992) = 301.
    for (const double alpha : {0.1, 0.5, 0.9, 0.999, 0.01}) {
      std::vector<double> s = set;
      // The rank is read from conformal_rank itself, so only the selection is under test here.
      const std::uint64_t k = conformal_rank(n, alpha);
      EXPECT_EQ(bits(conformal_quantile(s, alpha)), bits(sorted[k - 1])) << "fill " << f << " alpha " << alpha;
    }
  }
}

TEST(ConformalRounding, DifferenceUp) {
  // The exact double value of the f32 1e30f, used to build the expected results.
  const double big = static_cast<double>(1e30f);
  struct Case {
    float a;
    float b;
    double want;
  };
  // As the cases show, difference_up(a, b) gives a − b in double and never returns less than the
  // exact difference: a nearest-rounded result that lands below it moves up one step. 1e-30f −
  // 1e30f rounds to −big, which is below the exact −big + tiny, so nextafter(−big, inf) is
  // expected. The f32 maximum minus its negative is exact in double.
  const std::vector<Case> cases = {
      {1.5f, 0.25f, 1.25},                                        // exact
      {1e30f, 1e-30f, big},                                       // rounded up already
      {1e-30f, 1e30f, std::nextafter(-big, kInf)},                // rounded down: moved up
      {-1e30f, -1e-30f, std::nextafter(-big, kInf)},              // -big + tiny rounds to -big, down
      {-1e30f, 1e-30f, -big},                                     // -big - tiny rounds to -big, up
      {3.0f, 3.0f, 0.0},                                          // exact zero stays +0
      {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 2.0 * std::numeric_limits<float>::max()},
      {kInfF, 1.0f, kInf},
      {1.0f, kInfF, -kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(difference_up(c.a, c.b)), bits(c.want)) << c.a << " - " << c.b;
  }
  // A NaN input gives NaN, and so does inf − inf.
  EXPECT_TRUE(std::isnan(difference_up(std::numeric_limits<float>::quiet_NaN(), 1.0f)));
  EXPECT_TRUE(std::isnan(difference_up(kInfF, kInfF)));
}

TEST(ConformalRounding, OutwardToF32) {
  const float denorm = std::numeric_limits<float>::denorm_min();
  const float max = std::numeric_limits<float>::max();
  struct Case {
    double x;
    float down;
    float up;
  };
  // Each case gives the largest f32 at or below x and the smallest f32 at or above it. Tiny
  // magnitudes keep their sign: 1e-50 goes down to +0 and up to the smallest subnormal, while
  // −1e-50 goes down to −denorm and up to −0. Beyond the f32 range, the outward end becomes an
  // infinity and the inward end becomes ±max.
  const std::vector<Case> cases = {
      {0.5, 0.5f, 0.5f},                                       // an f32 value stays
      {0.1, std::nextafter(0.1f, 0.0f), 0.1f},                 // 0.1f lies above 0.1
      {0.9, 0.9f, std::nextafter(0.9f, 1.0f)},                 // 0.9f lies below 0.9
      {1.0 - 0.1, 0.9f, std::nextafter(0.9f, 1.0f)},           // prediction 1 with Q = 0.1
      {0.1 + 1.0, std::nextafter(1.1f, 1.0f), 1.1f},
      {1e-50, 0.0f, denorm},                                   // rounds to +0: up to the smallest subnormal
      {-1e-50, -denorm, -0.0f},                                // rounds to -0: down to its negative
      {1e300, max, kInfF},                                     // past the f32 range
      {-1e300, -kInfF, -max},
      {kInf, kInfF, kInfF},
      {-kInf, -kInfF, -kInfF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(round_down_f32(c.x)), bits(c.down)) << c.x;
    EXPECT_EQ(bits(round_up_f32(c.x)), bits(c.up)) << c.x;
  }
  // NaN passes through unchanged in both directions.
  EXPECT_TRUE(std::isnan(round_down_f32(kNaN)));
  EXPECT_TRUE(std::isnan(round_up_f32(kNaN)));
}

TEST(ConformalRounding, EveryLabelWithinQIsCovered) {
  // Q the rounded-up score of (y, p) itself: the tightest case, where any rounding inward
  // would drop y from its own interval.
  Rng rng(28);
  const auto draw = [&] {
    const float mantissa = rng.next_f32() * 2.0f - 1.0f;
    // Each value is a signed fraction scaled by a power of two from the exponent draw. Pairs of
    // very different magnitudes therefore occur, which makes the f64 arithmetic below round.
    return std::ldexp(mantissa, static_cast<int>(rng.below(120)) - 60);
  };
  for (int i = 0; i < 200000; ++i) {
    const float y = draw();
    const float p = draw();
    // Q is the larger of the two upward-rounded differences, so it is at least |y − p|, as the
    // ASSERT checks.
    const double q = std::fmax(difference_up(y, p), difference_up(p, y));
    ASSERT_GE(q, std::fabs(static_cast<double>(y) - static_cast<double>(p)));
    const double pd = p;
    // p − Q and Q + p are themselves rounded to nearest in f64; outward rounding to f32 must still
    // keep y inside [lower, upper].
    ASSERT_LE(round_down_f32(pd - q), y) << y << " " << p;
    ASSERT_GE(round_up_f32(q + pd), y) << y << " " << p;
  }
}

TEST(ConformalCalibration, LabelChecksInOrder) {
  using K = ErrorKind;
  // Each refusal names the first check that fails: no rows, then no labels, then more than one
  // label column, then weights.
  EXPECT_TERVANE_ERROR(K::EmptyDataset, "empty dataset: conformal calibration set has no rows",
                       calibration_labels(column({})));
  EXPECT_TERVANE_ERROR(K::EmptyDataset, "empty dataset: conformal calibration set has no labels",
                       calibration_labels(column({1.0f, 2.0f})));
  // Two rows carry a 2-column label matrix of four values.
  EXPECT_TERVANE_ERROR(K::InvalidData,
                       "invalid labels: conformal calibration needs one label per row, got a 2-column label matrix",
                       calibration_labels(column({1.0f, 2.0f}).with_label_matrix(std::vector<float>{1, 2, 3, 4}, 2)));
  // Weights are checked last, after the label layout.
  EXPECT_TERVANE_ERROR(K::InvalidData,
                       "invalid weights: conformal calibration does not support non-uniform instance weights",
                       calibration_labels(labelled({0, 0, 0}, {1, 2, 3}).with_weights(std::vector<float>{1, 1, 2})));
  // Equal weights are accepted, and the labels come back in row order.
  const DMatrix uniform = labelled({0, 0, 0}, {1, 2, 3}).with_weights(std::vector<float>{3, 3, 3});
  const std::span<const float> labels = calibration_labels(uniform);
  EXPECT_EQ(std::vector<float>(labels.begin(), labels.end()), (std::vector<float>{1, 2, 3}));
}

TEST(ConformalCalibration, CheckedPredictions) {
  // Predicts 1 for x < 0 and +inf otherwise.
  const auto m = step_model({1.0f}, {kInfF});
  const DMatrix d = column({-1.0f, -2.0f, 1.0f, -1.0f});
  // Of the rows −1, −2, 1, −1, only row 2 takes the infinite leaf, so the error names index 2.
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel, "incompatible model for `model`: prediction 2 is not finite (inf)",
                       checked_predictions(*m, d, 1));
  // The last argument is the expected number of outputs per row; asking for 2 from a one-output
  // model fails on the count.
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `model`: predictions must have one value per output (2), got 1 per row",
                       checked_predictions(*m, d, 2));
  // The first one also when the scan runs in chunks on several threads.
  std::vector<float> x(300000, -1.0f);
  // There are two infinite rows, a later one at 250000 and an earlier one at 70001. A chunk beyond
  // the first may find its infinity first, but the error must still name 70001.
  x[250000] = 1.0f;
  x[70001] = 1.0f;
  const DMatrix large = column(std::move(x));
  EXPECT_TERVANE_ERROR(ErrorKind::IncompatibleModel,
                       "incompatible model for `model`: prediction 70001 is not finite (inf)",
                       testing::pool_of(8)->install([&] { return checked_predictions(*m, large, 1); }));
  const auto two = step_model({1.0f, 2.0f}, {3.0f, 4.0f});
  // Values are laid out row by row: row −1 gives the left leaves 1, 2 and row 1 gives the right
  // leaves 3, 4.
  EXPECT_EQ(checked_predictions(*two, column({-1.0f, 1.0f}), 2).values, (std::vector<float>{1, 2, 3, 4}));
  // A two-feature matrix against this one-feature model is a dimension mismatch, with its own
  // error kind.
  EXPECT_TERVANE_ERROR(ErrorKind::DimensionMismatch, "dimension mismatch: prediction feature count (expected 1, got 2)",
                       checked_predictions(*two, DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2), 2));
}

TEST(SplitConformal, RefusalsInOrder) {
  using K = ErrorKind;
  const auto m = constant_model(0.5f);
  const DMatrix cal = labelled({1, 2, 3});
  // alpha must lie strictly inside (0, 1), so NaN, the two ends and values outside all fail. The
  // empty set passed alongside would raise its own error, which shows that alpha is checked first.
  for (const double alpha : {kNaN, 0.0, 1.0, -0.5, 2.0}) {
    EXPECT_TERVANE_ERROR(K::InvalidParameter,
                         "invalid parameter `alpha`: miscoverage level must be in (0, 1), got " + text::format_f64(alpha),
                         SplitConformal::calibrate(m, column({}), alpha));
  }
  // Labels before the model's outputs.
  const auto two = step_model({1.0f, 2.0f}, {3.0f, 4.0f});
  // This single-row matrix has no labels, so the label check fires even though the model also has
  // two outputs.
  EXPECT_TERVANE_ERROR(K::EmptyDataset, "empty dataset: conformal calibration set has no labels",
                       SplitConformal::calibrate(two, column({1.0f}), 0.5));
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, "incompatible model for `model`: expected a single-output model, got 2 outputs",
                       SplitConformal::calibrate(two, cal, 0.5));
  // Calibrating with the single-output model and then swapping in the two-output one shows that
  // predict_interval repeats the output check.
  SplitConformal sc = SplitConformal::calibrate(m, cal, 0.5);
  sc.model = two;
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, "incompatible model for `model`: expected a single-output model, got 2 outputs",
                       sc.predict_interval(column({1.0f})));
}

TEST(SplitConformal, HalfWidthAndIntervals) {
  const auto m = constant_model(0.5f);
  // Scores 0.25, 1, 2: the median at alpha 0.5.
  const DMatrix cal = labelled({0.75f, -0.5f, 2.5f}).with_weights(std::vector<float>{3, 3, 3});
  // Rank 4 − floor(2) = 2 picks Q = 1. The weights of 3 are uniform, so calibration accepts them.
  const SplitConformal sc = SplitConformal::calibrate(m, cal, 0.5);
  EXPECT_EQ(sc.half_width, 1.0);
  EXPECT_EQ(sc.alpha, 0.5);
  EXPECT_EQ(sc.n_calibration, 3u);
  EXPECT_EQ(sc.model.get(), m.get());
  using I = Interval<float>;
  // Every row predicts 0.5, so each interval is 0.5 ± 1, which is exact in f32.
  EXPECT_EQ(sc.predict_interval(column({0.0f, 7.0f})), (std::vector<I>{{-0.5f, 1.5f}, {-0.5f, 1.5f}}));

  // 1.1f - 1 is exact in f64: Q is that difference, and 1.1f itself is the upper end.
  const SplitConformal one = SplitConformal::calibrate(constant_model(1.0f), labelled({1.1f}), 0.5);
  EXPECT_EQ(one.half_width, static_cast<double>(1.1f) - 1.0);
  // 1 − Q equals 2 − 1.1f exactly, and 2.0f − 1.1f is exact in f32, so no outward step moves the
  // lower end.
  EXPECT_EQ(one.predict_interval(column({0.0f})), (std::vector<I>{{2.0f - 1.1f, 1.1f}}));

  // alpha 0.1 needs 9 rows: with 8, Q is +inf and every interval unbounded.
  const SplitConformal wide = SplitConformal::calibrate(m, labelled(std::vector<float>(8, 1.0f)), 0.1);
  EXPECT_EQ(wide.half_width, kInf);
  // An infinite Q turns every interval into float −inf to +inf.
  EXPECT_EQ(wide.predict_interval(column({0.0f, 1.0f})), (std::vector<I>{{-kInfF, kInfF}, {-kInfF, kInfF}}));
  // With 9 rows the rank is 10 − floor(1.0) = 9, the largest score, and every score is |1 − 0.5| =
  // 0.5.
  EXPECT_EQ(SplitConformal::calibrate(m, labelled(std::vector<float>(9, 1.0f)), 0.1).half_width, 0.5);
}

TEST(ConformalizedQuantile, TwoModelBand) {
  using I = Interval<float>;
  // The lower model always predicts 0 and the upper model always predicts 1.
  const QuantileBand band{QuantileBand::TwoModels{constant_model(0.0f), constant_model(1.0f)}};
  // Scores 0.5, -0.25, 0.5, -0.5; rank 3 of 4 at alpha 0.5.
  const ConformalizedQuantile cq = ConformalizedQuantile::calibrate_band(band, labelled({-0.5f, 0.25f, 1.5f, 0.5f}), 0.5);
  EXPECT_EQ(cq.correction, 0.5);
  EXPECT_EQ(cq.n_calibration, 4u);
  EXPECT_EQ(cq.alpha, 0.5);
  // Each row gets [0 − 0.5, 1 + 0.5].
  EXPECT_EQ(cq.predict_interval(column({3.0f})), (std::vector<I>{{-0.5f, 1.5f}}));

  // Labels in the band's middle give Q < 0; where the band is narrower at prediction the
  // interval comes out inverted, and stays so.
  const QuantileBand steps{QuantileBand::TwoModels{step_model({0.0f}, {0.4f}), step_model({1.0f}, {0.6f})}};
  // Both calibration rows take the left leaves, giving the band [0, 1]. Label 0.5 then scores
  // max(−0.5, −0.5) = −0.5, and rank 2 of 2 gives Q = −0.5.
  const ConformalizedQuantile narrow =
      ConformalizedQuantile::calibrate_band(steps, labelled({-1.0f, -1.0f}, {0.5f, 0.5f}), 0.5);
  EXPECT_EQ(narrow.correction, -0.5);
  const std::vector<I> got = narrow.predict_interval(column({-1.0f, 1.0f}));
  // Row −1 gets [0 + 0.5, 1 − 0.5], a single point.
  EXPECT_EQ(got[0], (I{0.5f, 0.5f}));
  // Row 1 gets [0.4f + 0.5, 0.6f − 0.5], about [0.9, 0.1], with each end rounded outward to f32.
  EXPECT_EQ(got[1].lower, round_down_f32(static_cast<double>(0.4f) + 0.5));
  EXPECT_EQ(got[1].upper, round_up_f32(-0.5 + static_cast<double>(0.6f)));
  EXPECT_GT(got[1].lower, got[1].upper);
}

TEST(ConformalizedQuantile, BandChecks) {
  using K = ErrorKind;
  const auto one = constant_model(0.0f);
  const auto two = step_model({1.0f, 2.0f}, {3.0f, 4.0f});
  // At alpha 0.1, 9 rows give a finite Q and 8 rows give Q = +inf.
  const DMatrix cal9 = labelled(std::vector<float>(9, 0.5f));
  const DMatrix cal8 = labelled(std::vector<float>(8, 0.5f));
  const std::string multi = "incompatible model for `model`: expected a single-output model, got 2 outputs";
  for (const DMatrix* cal : {&cal9, &cal8}) {
    // The lower model is checked first; with 8 rows (Q = +inf) only the checks run.
    EXPECT_TERVANE_ERROR(K::IncompatibleModel, multi,
                         ConformalizedQuantile::calibrate_band({QuantileBand::TwoModels{two, one}}, *cal, 0.1));
    EXPECT_TERVANE_ERROR(K::IncompatibleModel, multi,
                         ConformalizedQuantile::calibrate_band({QuantileBand::TwoModels{one, two}}, *cal, 0.1));
  }
  // The two-output lower model is present, yet the alpha error is the one reported, so alpha is
  // checked before the models.
  EXPECT_TERVANE_ERROR(K::InvalidParameter, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 1",
                       ConformalizedQuantile::calibrate_band({QuantileBand::TwoModels{two, one}}, cal9, 1.0));
  // A matrix without labels is refused ahead of the two-output lower model.
  EXPECT_TERVANE_ERROR(K::EmptyDataset, "empty dataset: conformal calibration set has no labels",
                       ConformalizedQuantile::calibrate_band({QuantileBand::TwoModels{two, one}}, column({0.0f}), 0.5));
  // With Q = +inf, prediction still refuses a multi-output model.
  ConformalizedQuantile unbounded = ConformalizedQuantile::calibrate_band({QuantileBand::TwoModels{one, one}}, cal8, 0.1);
  EXPECT_EQ(unbounded.correction, kInf);
  EXPECT_EQ(unbounded.predict_interval(column({0.0f, 1.0f})),
            (std::vector<Interval<float>>{{-kInfF, kInfF}, {-kInfF, kInfF}}));
  // Replacing the band after calibration shows that prediction repeats the output check.
  unbounded.band = {QuantileBand::TwoModels{one, two}};
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, multi, unbounded.predict_interval(column({0.0f})));
  // And its predictions must be finite.
  unbounded.band = {QuantileBand::TwoModels{one, step_model({0.0f}, {-kInfF})}};
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, "incompatible model for `model`: prediction 1 is not finite (-inf)",
                       unbounded.predict_interval(column({-1.0f, 1.0f})));
}

TEST(ConformalizedQuantile, OutputsBand) {
  const auto three = step_model({0.0f, 100.0f, 1.0f}, {0.0f, 100.0f, 1.0f});
  const DMatrix cal = labelled({-0.5f, 0.25f, 1.5f, 0.5f});
  // Outputs 0 and 2 serve as lower and upper, so the output holding 100 is ignored. The band and
  // labels match TwoModelBand, which gives the same Q of 0.5 and the same interval.
  const ConformalizedQuantile cq = ConformalizedQuantile::calibrate_outputs(three, 0, 2, cal, 0.5);
  EXPECT_EQ(cq.correction, 0.5);
  EXPECT_EQ(cq.predict_interval(column({0.0f})), (std::vector<Interval<float>>{{-0.5f, 1.5f}}));

  using K = ErrorKind;
  const auto two = step_model({1.0f, 2.0f}, {3.0f, 4.0f});
  struct Case {
    std::uint64_t lower;
    std::uint64_t upper;
    double alpha;
    K kind;
    const char* text;
  };
  // These cases show the order of checks. Equal indices are reported ahead of a bad alpha. When
  // both indices are out of range, the lower one is named. alpha is reported once the indices
  // differ and are in range.
  const std::vector<Case> cases = {
      {0, 0, 0.5, K::InvalidParameter, "invalid parameter `upper_output`: must differ from lower_output"},
      {2, 0, 0.5, K::IncompatibleModel,
       "incompatible model for `lower_output`: output index 2 is out of range for a model with 2 outputs"},
      {0, 2, 0.5, K::IncompatibleModel,
       "incompatible model for `upper_output`: output index 2 is out of range for a model with 2 outputs"},
      {3, 2, 0.5, K::IncompatibleModel,
       "incompatible model for `lower_output`: output index 3 is out of range for a model with 2 outputs"},
      {1, 1, 0.0, K::InvalidParameter, "invalid parameter `upper_output`: must differ from lower_output"},
      {1, 0, 0.0, K::InvalidParameter, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 0"},
  };
  for (const Case& c : cases) {
    EXPECT_TERVANE_ERROR(c.kind, c.text, ConformalizedQuantile::calibrate_outputs(two, c.lower, c.upper, cal, c.alpha));
  }
  // An output-count check through the predictions: softmax classes give one value per row.
  const auto classes = step_model({1.0f, 2.0f}, {3.0f, 4.0f});
  // These are the same two-output trees, but num_class 2 with multi:softmax yields one class per
  // row. The per-row count check on the predictions catches this.
  classes->num_class = 2;
  set_objective(*classes, "multi:softmax", 2);
  EXPECT_TERVANE_ERROR(K::IncompatibleModel,
                       "incompatible model for `model`: predictions must have one value per output (2), got 1 per row",
                       ConformalizedQuantile::calibrate_outputs(classes, 0, 1, cal, 0.5));
}

TEST(ConformalizedQuantile, DistributionBand) {
  // dist:normal: mu from output 0, sigma = exp(output 1): N(1, 1).
  const auto normal = step_model({1.0f, 0.0f}, {1.0f, 0.0f}, 0.0f, "dist:normal");
  // dist:lognormal: exp of N(0, 1) left of 0, of N(88, 1) right, whose 0.95 quantile passes
  // the f32 range.
  const auto lognormal = step_model({0.0f, 0.0f}, {88.0f, 0.0f}, 0.0f, "dist:lognormal");
  const auto band = [&](double lo, double hi, const std::shared_ptr<BoostedModel>& m) {
    return QuantileBand{QuantileBand::Distribution{m, lo, hi}};
  };
  // N(1, 1) is built directly to compute the expected quantiles for the model's left rows.
  const objective::Dist n01{objective::DistFamily::Normal, 1.0, 1.0};
  // Row −1 takes the left leaves: mu 1 and log-sigma 0.
  const std::vector<Interval<float>> pairs = band(0.05, 0.95, normal).predict(column({-1.0f}));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].lower, round_down_f32(n01.quantile(0.05)));
  EXPECT_EQ(pairs[0].upper, round_up_f32(n01.quantile(0.95)));
  // The lower end is strictly below the quantile, so rounding down changed the value.
  EXPECT_LT(pairs[0].lower, n01.quantile(0.05));  // the quantile is no f32 value: moved outward

  // The pairs are scanned in flat order for the first non-finite end.
  using K = ErrorKind;
  // With two rows, the flat order is row 0 lower, row 0 upper, row 1 lower, row 1 upper, at
  // indices 0 to 3.
  const DMatrix rows = column({-1.0f, 1.0f});
  // Row 1's upper end is exp of the 0.95 quantile of N(88, 1), about exp(89.6). That is past the
  // f32 maximum of about 3.4e38, so index 3 fails, while exp(88) itself is still finite.
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, "incompatible model for `model`: prediction 3 is not finite (inf)",
                       band(0.05, 0.95, lognormal).predict(rows));
  // Quantile 0 of a normal is −inf, at index 0.
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, "incompatible model for `model`: prediction 0 is not finite (-inf)",
                       band(0.0, 1.0, normal).predict(rows));
  // Quantile 1 is +inf, which is the upper end at index 1.
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, "incompatible model for `model`: prediction 1 is not finite (inf)",
                       band(0.5, 1.0, normal).predict(rows));

  // Calibration with too few rows only checks: quantiles are not evaluated.
  const DMatrix cal8 = labelled(std::vector<float>(8, -1.0f), std::vector<float>(8, 0.5f));
  // With Q = +inf, prediction still returns one interval per row without raising, even though this
  // band's ends would be infinite.
  const ConformalizedQuantile wide = ConformalizedQuantile::calibrate_band(band(0.0, 1.0, normal), cal8, 0.1);
  EXPECT_EQ(wide.correction, kInf);
  EXPECT_EQ(wide.predict_interval(rows).size(), 2u);
  const DMatrix cal9 = labelled(std::vector<float>(9, -1.0f), std::vector<float>(9, 0.5f));
  // With 9 rows Q is finite, so the quantiles are evaluated and the −inf lower end fails.
  EXPECT_TERVANE_ERROR(K::IncompatibleModel, "incompatible model for `model`: prediction 0 is not finite (-inf)",
                       ConformalizedQuantile::calibrate_band(band(0.0, 1.0, normal), cal9, 0.1));
  // The objective check runs even on 8 rows, where Q is +inf.
  EXPECT_TERVANE_ERROR(K::IncompatibleModel,
                       "incompatible model for `objective`: `reg:squarederror` does not predict distributions; train "
                       "with a `dist:*` objective",
                       ConformalizedQuantile::calibrate_band({QuantileBand::Distribution{constant_model(0.0f), 0.1, 0.9}},
                                                             cal8, 0.1));
}

TEST(Conformal, SameIntervalsOnAnyThreadCount) {
  Rng rng(11);
  const std::uint64_t rows = 150000;
  const std::uint64_t cols = 4;
  // The feature values come from the shared generator, and the labels and every forest are drawn
  // next from it in a fixed order. Both runs therefore see identical data and models.
  const std::vector<float> x = testing::random_data(rng, rows, cols, 0.05);
  std::vector<float> y(rows);
  for (float& v : y) v = rng.next_f32() * 4.0f - 2.0f;
  const DMatrix cal = DMatrix::from_dense_vec(std::vector<float>(x), rows, cols).with_label_matrix(y, 1);
  // Each call draws 12 random trees over x. The two-output forest supplies mu and log-sigma for
  // dist:normal.
  const auto forest = [&](std::uint64_t outputs) {
    std::vector<RegTree> trees;
    for (int t = 0; t < 12; ++t) trees.push_back(testing::random_tree(rng, x, cols, {}));
    auto m = std::make_shared<BoostedModel>(testing::model_of(std::move(trees), cols, outputs));
    m->num_class = 0;
    m->n_targets = outputs;
    return m;
  };
  const auto point = forest(1);
  const auto lower = forest(1);
  const auto upper = forest(1);
  const auto normal = forest(2);
  set_objective(*point, "reg:squarederror");
  set_objective(*lower, "reg:squarederror");
  set_objective(*upper, "reg:squarederror");
  set_objective(*normal, "dist:normal");
  struct Run {
    double split_q;
    std::vector<Interval<float>> split;
    double band_q;
    std::vector<Interval<float>> band;
    double dist_q;
    std::vector<Interval<float>> dist;
  };
  // Calibrates all three methods and predicts with them on the calibration rows themselves.
  const auto run = [&] {
    const SplitConformal sc = SplitConformal::calibrate(point, cal, 0.1);
    const ConformalizedQuantile cq = ConformalizedQuantile::calibrate_band({QuantileBand::TwoModels{lower, upper}}, cal, 0.1);
    const ConformalizedQuantile cd =
        ConformalizedQuantile::calibrate_band({QuantileBand::Distribution{normal, 0.05, 0.95}}, cal, 0.1);
    return Run{sc.half_width, sc.predict_interval(cal), cq.correction, cq.predict_interval(cal), cd.correction,
               cd.predict_interval(cal)};
  };
  // The one-thread and eight-thread runs must give bit-identical Q values and intervals.
  const Run one = testing::pool_of(1)->install(run);
  const Run eight = testing::pool_of(8)->install(run);
  EXPECT_EQ(bits(one.split_q), bits(eight.split_q));
  EXPECT_EQ(bits(one.band_q), bits(eight.band_q));
  EXPECT_EQ(bits(one.dist_q), bits(eight.dist_q));
  EXPECT_EQ(one.split, eight.split);
  EXPECT_EQ(one.band, eight.band);
  EXPECT_EQ(one.dist, eight.dist);
  // At least the conformal rank of the calibration rows lies inside its own interval.
  const std::uint64_t k = conformal_rank(rows, 0.1);
  for (const std::vector<Interval<float>>* intervals : {&one.split, &one.band, &one.dist}) {
    std::uint64_t covered = 0;
    // Counts the rows whose label lies within both ends; an inverted interval covers no row.
    for (std::uint64_t i = 0; i < rows; ++i) covered += (*intervals)[i].lower <= y[i] && y[i] <= (*intervals)[i].upper;
    EXPECT_GE(covered, k);
  }
}

}  // namespace
}  // namespace tervane::conformal
