// Split gain, child weights, the keep-best rule, the gain floor and path-smoothed scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "panic.h"
#include "tree/builder/smoothed.h"
#include "tree/gain.h"

namespace tervane::tree {
namespace {

// Open bounds in the hand-written cases.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Defaults: open bounds, zero parent gain and no monotone sign, so loss_chg returns the raw sum of
// both children's terms.
SplitScorer scorer_of(SplitConstants c, Bounds b = {}, float pg = 0.0f, std::int8_t mono = 0) {
  return SplitScorer{c, b, pg, mono};
}

// Expected values computed independently in f32/f64 emulation; the f32w2 row differs in its
// last bits (9.96794033) when w*w is formed in f64 instead of f32.
TEST(SplitGain, LossChgBitExact) {
  struct Case {
    const char* name;
    SplitConstants c;
    Bounds b;
    float pg;
    double gl, hl, gr, hr;
    float gain, wl, wr;
  };
  // The clip bound is the f64 value of 0.7f, so a clipped weight rounds back to exactly 0.7f.
  const double mds07 = static_cast<double>(0.7f);
  // SplitConstants here reads as lambda, alpha, max delta step, min child weight. In "plain", 9/3
  // + 25/5 = 8. In "bounds", the weights clamp to 0.25 and -0.5, and the terms -(2Gw + (H+λ)w²)
  // sum to 1.3125 + 3.75 = 5.0625.
  const Case cases[] = {
      {"plain", {1.0, 0.0, 0.0, 1.0}, {}, 0.0f, -3.0, 2.0, 5.0, 4.0, 8.0f, 1.0f, -1.0f},
      {"alpha+mds", {1.0, 0.5, mds07, 1.0}, {}, 0.0f, -2.0, 1.5, 0.25, 3.0, 0x1.cccccep-1f,
       0x1.333334p-1f, -0.0f},
      {"clip", {1.0, 0.0, mds07, 0.0}, {}, 0.0f, -6.0, 2.0, 1.0, 1.0, 0x1.db851ep+2f, 0.7f, -0.5f},
      {"bounds", {1.0, 0.0, 0.0, 1.0}, {-0.5, 0.25}, 0.0f, -3.0, 2.0, 5.0, 4.0, 5.0625f, 0.25f,
       -0.5f},
      {"parent", {1.0, 0.0, 0.0, 1.0}, {}, 0x1.24924ap-1f, -3.0, 2.0, 5.0, 4.0, 0x1.db6db6p+2f,
       1.0f, -1.0f},
      {"f32w2", {0.1, 0.0, 0.0, 0.0}, {}, 0.0f, -1.2345678, 0.3, 2.7182818, 1.1, 0x1.3ef96p+3f,
       0x1.8b0fccp+1f, -0x1.21f338p+1f},
  };
  for (const Case& k : cases) {
    const auto r = scorer_of(k.c, k.b, k.pg).loss_chg(k.gl, k.hl, k.gr, k.hr);
    ASSERT_TRUE(r.has_value()) << k.name;
    EXPECT_EQ(r->gain, k.gain) << k.name;
    EXPECT_EQ(r->left_weight, k.wl) << k.name;
    EXPECT_EQ(r->right_weight, k.wr) << k.name;
    // EXPECT_EQ treats -0.0 and +0.0 as equal. The alpha case's right gradient 0.25 is zeroed by
    // alpha 0.5, and its weight must come out as -0.0.
    EXPECT_EQ(std::signbit(r->right_weight), std::signbit(k.wr)) << k.name;
  }
}

TEST(SplitGain, ParentGainIsNodeTerm) {
  const SplitConstants c{1.0, 0.0, 0.0, 1.0};
  // G²/(H+λ) = 4/7 when unbounded.
  EXPECT_EQ(parent_gain(c, {}, GradStats(2.0, 6.0)), 0x1.24924ap-1f);  // 4/7
  // A node with zero or negative hessian contributes no term.
  EXPECT_EQ(parent_gain(c, {}, GradStats(2.0, 0.0)), 0.0f);
  EXPECT_EQ(parent_gain(c, {}, GradStats(2.0, -1.0)), 0.0f);
  // Bounds apply: w = -2/7 moved to 0 gives a zero term.
  EXPECT_EQ(parent_gain(c, {0.0, 1.0}, GradStats(2.0, 6.0)), 0.0f);
  // min_child_weight is not tested for the node itself.
  EXPECT_GT(parent_gain({1.0, 0.0, 0.0, 100.0}, {}, GradStats(2.0, 6.0)), 0.0f);
}

TEST(SplitGain, Admissibility) {
  struct Case {
    double mcw, hl, hr;
    bool admitted;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case gives the min child weight and the two child hessians. A zero hessian is rejected
  // even at min weight 0, a hessian equal to the minimum passes, and NaN always fails.
  const Case cases[] = {
      {0.0, 0.0, 1.0, false}, {0.0, 1.0, 0.0, false}, {0.0, 1e-300, 1e-300, true},
      {1.0, 1.0, 1.0, true},  {1.0, 0.999, 2.0, false}, {1.0, 2.0, 0.999, false},
      {-1.0, -0.5, 1.0, false}, {0.0, nan, 1.0, false}, {0.0, 1.0, nan, false},
  };
  for (const Case& k : cases) {
    const auto r = scorer_of({1.0, 0.0, 0.0, k.mcw}).loss_chg(-1.0, k.hl, 1.0, k.hr);
    EXPECT_EQ(r.has_value(), k.admitted) << k.mcw << " " << k.hl << " " << k.hr;
  }
}

TEST(SplitGain, MonotoneRejectsWrongOrderWhateverTheGain) {
  const SplitConstants c{1.0, 0.0, 0.0, 0.0};
  // Left weight 1, right weight -1: a decreasing split with a large gain.
  EXPECT_FALSE(scorer_of(c, {}, 0.0f, +1).loss_chg(-3.0, 2.0, 5.0, 4.0).has_value());
  EXPECT_TRUE(scorer_of(c, {}, 0.0f, -1).loss_chg(-3.0, 2.0, 5.0, 4.0).has_value());
  EXPECT_TRUE(scorer_of(c, {}, 0.0f, +1).loss_chg(5.0, 4.0, -3.0, 2.0).has_value());
  EXPECT_FALSE(scorer_of(c, {}, 0.0f, -1).loss_chg(5.0, 4.0, -3.0, 2.0).has_value());
  // Equal weights pass both signs.
  EXPECT_TRUE(scorer_of(c, {}, 0.0f, +1).loss_chg(1.0, 1.0, 1.0, 1.0).has_value());
  EXPECT_TRUE(scorer_of(c, {}, 0.0f, -1).loss_chg(1.0, 1.0, 1.0, 1.0).has_value());
  // A NaN weight rejects under a sign and is admitted without one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN gradient makes the left weight NaN.
  EXPECT_FALSE(scorer_of(c, {}, 0.0f, +1).loss_chg(nan, 1.0, 1.0, 1.0).has_value());
  EXPECT_TRUE(scorer_of(c, {}, 0.0f, 0).loss_chg(nan, 1.0, 1.0, 1.0).has_value());
}

TEST(SplitGain, BoundsLowerTheGain) {
  const SplitConstants c{1.0, 0.0, 0.0, 1.0};
  const auto free = scorer_of(c).loss_chg(-3.0, 2.0, 5.0, 4.0);
  const auto bound = scorer_of(c, {-0.5, 0.25}).loss_chg(-3.0, 2.0, 5.0, 4.0);
  ASSERT_TRUE(free && bound);
  // With bounds the same pair scores 5.0625 against the free 8.
  EXPECT_LT(bound->gain, free->gain);
}

TEST(SplitGain, ChildWeightClipAndBounds) {
  const SplitConstants c{1.0, 0.0, static_cast<double>(0.7f), 0.0};
  // Raw weight -6/(2+1) = -2, cut to the 0.7 step.
  EXPECT_EQ(child_weight(c, {}, 6.0, 2.0), -0.7f);  // raw -2 clipped
  EXPECT_EQ(child_weight({1.0, 0.0, 0.0, 0.0}, {}, 6.0, 2.0), -2.0f);
  // The -0.7 clip then meets the lower bound -0.5.
  EXPECT_EQ(child_weight(c, {-0.5, kInf}, 6.0, 2.0), -0.5f);
  // A zero gradient gives weight 0, raised to the lower bound 0.25.
  EXPECT_EQ(child_weight(c, {0.25, 1.0}, -0.0, 2.0), 0.25f);
}

// A record that only carries gain and feature, enough for loses_to.
BestSplit split_with(double gain, std::uint32_t feature) {
  BestSplit b;
  b.gain = gain;
  b.feature = feature;
  return b;
}

TEST(SplitKeepBest, RuleTable) {
  struct Case {
    const char* name;
    double best_gain;
    std::uint32_t best_feature;
    float gain;
    std::uint32_t feature;
    bool wins;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // wins means the offered split replaces the record: strictly higher gain, or equal gain at a
  // lower feature. An empty record needs gain above 0, and a non-finite gain never wins.
  const Case cases[] = {
      {"higher gain, higher feature", 1.0, 2, 1.5f, 5, true},
      {"equal gain, higher feature", 1.0, 2, 1.0f, 5, false},
      {"equal gain, same feature", 1.0, 2, 1.0f, 2, false},
      {"equal gain, lower feature", 1.0, 2, 1.0f, 1, true},
      {"lower gain, lower feature", 1.0, 2, 0.5f, 1, false},
      {"empty record needs gain above 0", 0.0, 0, 0.0f, 0, false},
      {"empty record, any positive gain", 0.0, 0, 1e-30f, 3, true},
      {"+inf dropped", 1.0, 2, inf, 0, false},
      {"-inf dropped", -kInf, 2, -inf, 0, false},
      {"NaN dropped against a higher feature", 1.0, 2, kNaN, 0, false},
      {"NaN dropped", 1.0, 2, kNaN, 5, false},
      // The stored f64 gain is compared after rounding to f32.
      {"f32 comparison", 1.0 + 1e-12, 2, 1.0f, 5, false},
      {"f32 comparison, lower feature", 1.0 + 1e-12, 2, 1.0f, 1, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(split_with(k.best_gain, k.best_feature).loses_to(k.gain, k.feature), k.wins)
        << k.name;
  }
}

TEST(SplitKeepBest, LowerFeatureWinsEqualGainsInEitherOrder) {
  const ScoredSplit s{2.0f, 0.5f, -0.5f};
  for (const bool low_first : {true, false}) {
    BestSplit best;
    // Features 3 and 7 are offered in both orders with the same score.
    const std::uint32_t order[2] = {low_first ? 3u : 7u, low_first ? 7u : 3u};
    for (std::uint32_t f : order) {
      offer_numeric_split(best, condition::Bin{f * 10u}, s, GradStats(-1, 1), GradStats(1, 1), f,
                          false);
    }
    // Bin 30 also shows the stored condition came from feature 3's offer.
    EXPECT_EQ(best.feature, 3u);
    EXPECT_EQ(std::get<condition::Bin>(best.condition).bin, 30u);
  }
}

TEST(SplitKeepBest, WinnerOverwritesEveryField) {
  BestSplit best;
  // Fills every field with values a numeric split would not produce, including default_left and
  // swap_child_bounds set to true.
  best.replace(condition::Categories{{4, 9}}, 3.0f, GradStats(1, 2), GradStats(3, 4), 0.25f, -0.5f,
               6, true, true);
  // Same feature 6 with a higher gain, so the offer wins and reports true.
  ASSERT_TRUE(offer_numeric_split(best, condition::Missing{}, ScoredSplit{5.0f, 0.125f, 0.75f},
                                  GradStats(-1, 3), GradStats(2, 5), 6, false));
  EXPECT_TRUE(std::holds_alternative<condition::Missing>(best.condition));
  EXPECT_EQ(best.gain, 5.0);
  EXPECT_EQ(best.left, GradStats(-1, 3));
  EXPECT_EQ(best.right, GradStats(2, 5));
  EXPECT_EQ(best.left_weight, 0.125);
  EXPECT_EQ(best.right_weight, 0.75);
  EXPECT_FALSE(best.default_left);
  EXPECT_FALSE(best.swap_child_bounds);
}

TEST(SplitKeepBest, EmptyRecord) {
  const BestSplit b;
  EXPECT_TRUE(std::holds_alternative<condition::Missing>(b.condition));
  EXPECT_EQ(b.gain, 0.0);
  EXPECT_EQ(b.feature, 0u);
  EXPECT_TRUE(b.default_left);
  EXPECT_FALSE(b.swap_child_bounds);
  // The empty record's gain of 0 does not pass a zero floor, so a node without candidates stays
  // unsplit.
  EXPECT_FALSE(passes_gain_floor(b.gain, 0.0));
}

TEST(SplitGainFloor, Table) {
  struct Case {
    double gain, gamma;
    bool passes;
  };
  // The table pins boundary cases. 1e-6 fails at gamma 0 while 2e-6 passes, gain equal to gamma
  // passes at 0.5, NaN and negative gains fail, and infinity passes.
  const Case cases[] = {
      {1e-6, 0.0, false},   {2e-6, 0.0, true},  {0.5, 0.5, true},
      {0.5, 0.5000001, false}, {std::numeric_limits<double>::quiet_NaN(), 0.0, false},
      {kInf, 10.0, true},  {-1.0, 0.0, false},
  };
  for (const Case& k : cases) EXPECT_EQ(passes_gain_floor(k.gain, k.gamma), k.passes) << k.gain;
}

// rows 10, one row per unit hessian, parent output 0.5: hand-computed in binary fractions.
TEST(SplitSmoothed, ScoreByHand) {
  const builder::Smoothed s{1.0, 10.0, 0.5, 1.0, 0.0};
  const SplitConstants c{1.0, 0.0, 0.0, 0.0};
  // Arguments after the constants: monotone sign, left G and H, right G and H, then the lower and
  // upper bound.
  const auto r = s.score(c, 0, -3.5, 2.5, 4.0, 3.0, -kInf, kInf);
  ASSERT_TRUE(r.has_value());
  // Left count round(2.5) = 3: 1 x 3/4 + 0.5 x 1/4; right count 7: -1 x 7/8 + 0.5 x 1/8.
  EXPECT_EQ(r->left_weight, 0.875);
  EXPECT_EQ(r->right_weight, -0.8125);
  // Each child term is -(2Gw + (H+λ)w²) at its smoothed weight: 6.125 - 2.6796875 left and 6.5 -
  // 2.640625 right. No parent term is subtracted.
  EXPECT_EQ(r->gain, 3.4453125 + 3.859375);

  // A huge first field pulls both children to the parent output 0.5.
  const builder::Smoothed heavy{1e12, 10.0, 0.5, 1.0, 0.0};
  const auto h = heavy.score(c, 0, -3.5, 2.5, 4.0, 3.0, -kInf, kInf);
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(h->left_weight, 0.5, 1e-9);
  EXPECT_NEAR(h->right_weight, 0.5, 1e-9);
  // Bounds clamp, monotone is tested on the smoothed weights.
  EXPECT_EQ(s.score(c, 0, -3.5, 2.5, 4.0, 3.0, -0.5, 0.5)->left_weight, 0.5);
  // Smoothed weights 0.875 then -0.8125 decrease, so an increasing sign rejects the pair.
  EXPECT_FALSE(s.score(c, +1, -3.5, 2.5, 4.0, 3.0, -kInf, kInf).has_value());
  // A zero left hessian is inadmissible under smoothing as well.
  EXPECT_FALSE(s.score(c, 0, -3.5, 0.0, 4.0, 3.0, -kInf, kInf).has_value());
}

TEST(SplitSmoothed, BrokenInvariantsPanic) {
  const SplitConstants c{1.0, 0.0, 0.0, 0.0};
  // A lower bound above the upper bound panics.
  EXPECT_THROW(builder::Smoothed({1.0, 10.0, 0.5, 1.0, 0.0}).score(c, 0, -1, 1, 1, 1, 1.0, -1.0),
               Panic);
  // A negative row count panics.
  EXPECT_THROW(builder::Smoothed({1.0, -10.0, 0.5, 1.0, 0.0}).score(c, 0, -1, 1, 1, 1, -kInf, kInf),
               Panic);
}

TEST(SplitCandidate, OfferNumericPlainAndSmoothed) {
  const SplitConstants c{1.0, 0.0, 0.0, 0.0};
  // The fields after the scoring read as the node's G and H totals, bounds, and feature 4. The
  // offers' child sums add up to those totals.
  builder::Candidate plain{c, builder::PlainScoring{0.0f}, 2.0, 6.0, {}, 4, 0};
  BestSplit best;
  // Plain scoring with parent gain 0 reproduces the 8.0 of the plain loss_chg case.
  EXPECT_TRUE(plain.offer_numeric(best, condition::Bin{12}, -3.0, 2.0, 5.0, 4.0, false));
  EXPECT_EQ(best.gain, 8.0);
  EXPECT_EQ(best.feature, 4u);
  // The same candidate again does not replace it (same feature, equal gain).
  EXPECT_FALSE(plain.offer_numeric(best, condition::Bin{13}, -3.0, 2.0, 5.0, 4.0, false));
  EXPECT_EQ(std::get<condition::Bin>(best.condition).bin, 12u);

  // The node totals 0.5 and 5.5 are the sums of the two children offered below.
  builder::Candidate smooth{c, builder::Smoothed{1.0, 10.0, 0.5, 1.0, 0.0}, 0.5, 5.5, {}, 2, 0};
  // A lower feature with a lower gain does not displace the plain split.
  EXPECT_FALSE(smooth.offer_numeric(best, condition::Missing{}, -3.5, 2.5, 4.0, 3.0, true));
  best = BestSplit{};
  // After the reset the smoothed offer wins alone. Its gain 3.4453125 + 3.859375 matches the
  // hand-computed score.
  EXPECT_TRUE(smooth.offer_numeric(best, condition::Missing{}, -3.5, 2.5, 4.0, 3.0, true));
  EXPECT_EQ(best.gain, 7.3046875);
  EXPECT_EQ(best.left_weight, 0.875);
  EXPECT_TRUE(best.default_left);
  EXPECT_TRUE(std::holds_alternative<condition::Missing>(best.condition));
}

// The smoothed scorer works in f64; the offer keeps its gain and weights at f32 precision.
TEST(SplitCandidate, SmoothedOfferRoundsToF32) {
  const SplitConstants c{1.0, 0.0, 0.0, 0.0};
  // Values chosen so the f64 results are not exactly representable in f32.
  const builder::Smoothed sm{0.3, 10.0, 0.1, 1.1, 0.0};
  const auto s = sm.score(c, 0, -3.3, 2.7, 4.1, 3.3, -kInf, kInf);
  ASSERT_TRUE(s.has_value());
  const builder::Candidate cand{c, sm, 0.8, 6.0, {}, 2, 0};
  BestSplit best;
  ASSERT_TRUE(cand.offer_numeric(best, condition::Missing{}, -3.3, 2.7, 4.1, 3.3, true));
  // Stored values differ from the f64 score, showing the offer rounded them.
  EXPECT_NE(best.left_weight, s->left_weight);
  EXPECT_NE(best.right_weight, s->right_weight);
  EXPECT_NE(best.gain, s->gain);
  // After rounding to f32 they agree, so the offer keeps the scorer's values at f32 precision.
  EXPECT_EQ(static_cast<float>(best.left_weight), static_cast<float>(s->left_weight));
  EXPECT_EQ(static_cast<float>(best.right_weight), static_cast<float>(s->right_weight));
  EXPECT_EQ(static_cast<float>(best.gain), static_cast<float>(s->gain));
}

}  // namespace
}  // namespace tervane::tree
