// Gradient-based sampling: when it draws, its threshold, which rows it keeps and how it
// rescales them, overflow rescaling and non-finite gradients, thread-count independence,
// and training with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "data_testing.h"
#include "objective/custom.h"
#include "parallel/parallel.h"
#include "pool_testing.h"
#include "rng.h"
#include "training/gradient_sampling.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

// The message every non-finite case below must match: a NaN or infinite Hessian passed to
// gradient_based_sample, and a NaN gradient met during training.
constexpr const char* kSamplingError =
    "invalid parameter `sampling_method`: `gradient_based` sampling needs finite gradients and Hessians whose "
    "rescaled values stay finite in f32; the objective produced values that do not";

// Each cell draws two values u1, u2 from one seeded generator and becomes grad 4·u1 − 2 and hess
// u2, so a given seed always rebuilds the same gradients.
std::vector<GradPair> random_gradients(std::uint64_t n, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<GradPair> g(n);
  for (GradPair& c : g) c = GradPair{static_cast<float>(rng.next_f64() * 4.0 - 2.0), static_cast<float>(rng.next_f64())};
  return g;
}

TEST(GradientSampling, DrawsOnlyWhenRowsAreLeftOut) {
  const std::vector<GradPair> g = random_gradients(10, 1);
  for (const double subsample : {1.0, 0.999999999}) {  // target 10 of 10 rows (in float32): nothing drawn
    Rng rng(4);
    // An empty result means no sampling this round; comparing the next value with a fresh Rng(4)
    // shows the generator was not advanced either.
    EXPECT_FALSE(gradient_based_sample(subsample, g, 1, rng));
    EXPECT_EQ(rng.next_u64(), Rng(4).next_u64());
  }
  Rng rng(4);
  const auto one = gradient_based_sample(0.5, std::span<const GradPair>(g).first(3), 1, rng);  // target 1 of 3
  ASSERT_TRUE(one);
  EXPECT_EQ(one->gradients.size(), 3u);
  // After exactly one next_u64, a fresh generator lines up with the used one, so drawing a sample
  // takes a single value from the caller's generator.
  Rng after(4);
  after.next_u64();  // the only draw from the round generator
  EXPECT_EQ(rng.next_u64(), after.next_u64());
  Rng zero_rng(4);  // target 0: no rows, zero gradients of the full length
  // 0.05 of 10 rows gives 0.5, which rounds to a target of 0. The result is still present, unlike
  // the no-draw case: a sample with no rows, every gradient zeroed.
  const auto none = gradient_based_sample(0.05, g, 1, zero_rng);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_TRUE(none->probabilities.empty());
  ASSERT_EQ(none->gradients.size(), 10u);
  for (const GradPair& c : none->gradients) EXPECT_TRUE(c.grad == 0.0f && c.hess == 0.0f);
}

TEST(GradientSampling, ThresholdKeepsTheTargetOnAverage) {
  struct Case {
    std::vector<GradPair> gradients;
    std::uint64_t n_outputs;
    std::uint64_t target;
  };
  std::vector<GradPair> skewed = random_gradients(1000, 2);
  // 50 of the 1000 rows, every 20th, get gradients about 100 times larger, so their scores pass
  // the threshold.
  for (std::size_t i = 0; i < 50; ++i) skewed[i * 20].grad *= 100.0f;  // rows certain to be kept
  const std::vector<Case> cases = {
      {random_gradients(1000, 1), 1, 300},
      {skewed, 1, 200},
      {random_gradients(2000, 3), 2, 100},
      {std::vector<GradPair>(400, GradPair{0.5f, 1.0f}), 1, 100},
  };
  for (const Case& c : cases) {
    // The third case has 2000 cells over 2 outputs, so 1000 rows.
    const auto stats = sampling_statistics(c.gradients, c.n_outputs, c.target, 1.0f);
    ASSERT_TRUE(stats);
    double expected = 0.0;
    // A row is kept with probability min(1, score / threshold), so these probabilities summed give
    // the expected kept count; it must be within 0.1% of the target.
    for (const float s : stats->scores) expected += std::min(1.0, static_cast<double>(s / stats->threshold));
    EXPECT_NEAR(expected, static_cast<double>(c.target), 1e-3 * static_cast<double>(c.target));
  }
  // Equal scores: every row gets probability target / rows.
  const auto equal = sampling_statistics(cases[3].gradients, 1, 100, 1.0f);
  // 100 of 400 equal rows gives 0.25 for each.
  EXPECT_NEAR(equal->scores[0] / equal->threshold, 0.25f, 1e-5f);
  // The score of one row: sqrt(g^2 + 0.1 h^2) summed over its outputs.
  const std::vector<GradPair> two = {{3.0f, 2.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}};
  // Row 0 spans cells {3,2} and {1,0}: 9 + 0.1·4 + 1 + 0 = 10.4 under the root. Row 1 has only
  // zero cells and scores 0.
  const auto s2 = sampling_statistics(two, 2, 1, 1.0f);
  EXPECT_EQ(s2->scores[0], std::sqrt(9.0f + 0.1f * 4.0f + 1.0f));
  EXPECT_EQ(s2->scores[1], 0.0f);
}

TEST(GradientSampling, KeptRowsAndTheirGradients) {
  // Rows 0..9 dominate (kept with certainty), row 10 has nothing to contribute.
  std::vector<GradPair> g = random_gradients(1000, 5);
  // Gradients of 1000 and more dwarf the others, which lie in [-2, 2).
  for (std::size_t i = 0; i < 10; ++i) g[i] = GradPair{1000.0f + static_cast<float>(i), 1.0f};
  g[10] = GradPair{0.0f, 0.0f};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    Rng rng(seed);
    // With a subsample of 0.2, the target is 200 of 1000 rows.
    const auto s = gradient_based_sample(0.2, g, 1, rng);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->rows.size(), s->probabilities.size());
    EXPECT_TRUE(std::is_sorted(s->rows.begin(), s->rows.end()));
    EXPECT_TRUE(std::adjacent_find(s->rows.begin(), s->rows.end()) == s->rows.end());
    EXPECT_TRUE(std::find(s->rows.begin(), s->rows.end(), 10u) == s->rows.end());
    for (std::uint32_t r = 0; r < 10; ++r) {
      // Rows come sorted and rows 0..9 are always kept, so they must fill the first ten positions.
      ASSERT_EQ(s->rows[r], r);
      EXPECT_GE(s->probabilities[r], 1.0f);
    }
    std::vector<bool> kept(g.size(), false);
    for (std::size_t i = 0; i < s->rows.size(); ++i) {
      const std::uint32_t r = s->rows[i];
      kept[r] = true;
      const float p = s->probabilities[i];
      // A row whose probability reaches 1 keeps its gradient as it is. Any other kept row is
      // multiplied by 1/p. Both are checked bit for bit.
      const float inverse = p >= 1.0f ? 1.0f : 1.0f / p;
      const GradPair want = p >= 1.0f ? g[r] : GradPair{g[r].grad * inverse, g[r].hess * inverse};
      ASSERT_EQ(bits(s->gradients[r].grad), bits(want.grad)) << "row " << r;
      ASSERT_EQ(bits(s->gradients[r].hess), bits(want.hess)) << "row " << r;
    }
    for (std::size_t r = 0; r < g.size(); ++r) {
      if (!kept[r]) ASSERT_TRUE(s->gradients[r].grad == 0.0f && s->gradients[r].hess == 0.0f);
    }
    // Across all 20 seeds, the kept count stays in a band around the target of 200.
    EXPECT_GT(s->rows.size(), 140u);
    EXPECT_LT(s->rows.size(), 260u);
  }
}

TEST(GradientSampling, OverflowIsRescaledAndNonFiniteGradientsFail) {
  std::vector<GradPair> g = random_gradients(100, 7);
  // Squaring 1e30 gives 1e60, far above the float32 maximum of about 3.4e38.
  g[42].grad = 1e30f;  // its square overflows float32
  // The plain statistics give up on the overflow, yet the full sample still succeeds: row 42 is
  // kept and its gradient passes through unscaled.
  EXPECT_FALSE(sampling_statistics(g, 1, 20, 1.0f));
  Rng rng(1);
  const auto s = gradient_based_sample(0.2, g, 1, rng);
  ASSERT_TRUE(s);
  ASSERT_TRUE(std::find(s->rows.begin(), s->rows.end(), 42u) != s->rows.end());
  EXPECT_EQ(s->gradients[42].grad, 1e30f);
  // A NaN or infinite Hessian is not rescaled; it fails with InvalidParameter.
  for (const float bad : {NAN, INFINITY}) {
    std::vector<GradPair> b = random_gradients(100, 7);
    b[3].hess = bad;
    Rng r(1);
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, kSamplingError, gradient_based_sample(0.5, b, 1, r));
  }
}

TEST(GradientSampling, SameSampleOnAnyThreadCount) {
  // 60000 cells over 3 outputs is 20000 rows.
  const std::vector<GradPair> g = random_gradients(3 * 20000, 9);
  const auto sample_on = [&](std::size_t threads) {
    // Each call seeds its own Rng(11) inside the pool, so only the thread count differs between
    // the runs.
    return testing::pool_of(threads)->install([&] {
      Rng rng(11);
      return *gradient_based_sample(0.3, g, 3, rng);
    });
  };
  const GradientSample one = sample_on(1);
  const GradientSample eight = sample_on(8);
  EXPECT_EQ(one.rows, eight.rows);
  expect_same_bits(one.probabilities, eight.probabilities);
  ASSERT_EQ(one.gradients.size(), eight.gradients.size());
  for (std::size_t i = 0; i < one.gradients.size(); ++i) {
    ASSERT_EQ(bits(one.gradients[i].grad), bits(eight.gradients[i].grad));
    ASSERT_EQ(bits(one.gradients[i].hess), bits(eight.gradients[i].hess));
  }
}

TEST(GradientSampling, Training) {
  const data::DMatrix d = regression(3000);
  {  // approx: the parallel trees of a group grow on one sample, so their roots agree.
    const config::TrainingParams p = params(
        R"({"sampling_method": "gradient_based", "subsample": 0.3, "tree_method": "approx",
            "num_parallel_tree": 2, "max_depth": 3})");
    // Two rounds of two parallel trees give four trees. Trees t and t+1 belong to one round.
    const model::BoostedModel m = train(p, d, 2);
    ASSERT_EQ(m.trees().size(), 4u);
    for (std::size_t t = 0; t < 4; t += 2) {
      // Equal root Hessian sums show that both trees of a round were grown on the same sampled
      // rows.
      EXPECT_EQ(m.trees()[t].nodes[0].sum_hess, m.trees()[t + 1].nodes[0].sum_hess);
    }
    // hist: each parallel tree draws its own.
    config::TrainingParams h = p;
    h.tree_method = config::TreeMethod::Hist;
    const model::BoostedModel mh = train(h, d, 1);
    // With hist, the two trees of round one differ at the root, so each drew its own sample.
    EXPECT_NE(mh.trees()[0].nodes[0].sum_hess, mh.trees()[1].nodes[0].sum_hess);
  }
  {  // Vector-leaf trees whose splits are searched on reduced gradients: the sample is drawn
     // from the reduced ones and the full ones are rescaled alike; the run repeats exactly.
    const data::DMatrix three = data::DMatrix(d).with_label_matrix(std::vector<float>(3 * d.n_rows(), 0.5f), 3);
    config::TrainingParams p = params(
        R"({"sampling_method": "gradient_based", "subsample": 0.3, "multi_strategy": "multi_output_tree"})");
    p.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(
        "reduced", metric::EvalMetric::plain(metric::MetricTag::Rmse),
        [](std::span<const float> preds, std::span<const float> labels, objective::Weights, std::span<GradPair> out) {
          // The i % 7 term keeps gradients from being uniform across cells, so the score differs
          // between rows.
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{preds[i] - labels[i] + 0.01f * (i % 7), 1.0f};
        },
        3, nullptr,
        [](std::uint64_t, std::span<const GradPair> g) {
          // The reduced gradient has one cell per row: grad is output 0 plus output 2, hess is
          // fixed at 2. The sample is drawn from these cells.
          objective::ReducedGradient r{std::vector<GradPair>(g.size() / 3), 1};
          for (std::size_t i = 0; i < r.cells.size(); ++i) r.cells[i] = GradPair{g[3 * i].grad + g[3 * i + 2].grad, 2.0f};
          return std::optional<objective::ReducedGradient>(std::move(r));
        }));
    // The same data trained on 1 and on 8 threads must give identical models.
    p.nthread = 1;
    const model::BoostedModel one = train(p, three, 3);
    p.nthread = 8;
    expect_same_model(one, train(p, three, 3));
    // Leaves still carry all three outputs, although splits were searched on one reduced output.
    EXPECT_EQ(one.trees()[0].size_leaf_vector, 3u);
  }
  {  // A NaN gradient ends training with the sampling error.
    config::TrainingParams p = params(R"({"sampling_method": "gradient_based", "subsample": 0.5})");
    p.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(
        "nan_row", metric::EvalMetric::plain(metric::MetricTag::Rmse),
        [](std::span<const float> preds, std::span<const float> labels, objective::Weights, std::span<GradPair> out) {
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{preds[i] - labels[i], 1.0f};
          // A single NaN gradient, in row 5, is enough to stop training.
          out[5].grad = NAN;
        },
        1));
    // Training surfaces the sampler's error unchanged, with the same kind and text as a direct
    // call.
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, kSamplingError, train(p, d, 2));
  }
}

}  // namespace
}  // namespace tervane::training
