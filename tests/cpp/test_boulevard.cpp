// The Boulevard recursion and honest refits on hand-built models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "error.h"
#include "inference/refit.h"
#include "inference_testing.h"
#include "pool_testing.h"
#include "test_config_support.h"
#include "training/boulevard_recursion.h"

namespace tervane {
namespace {

using config::testing::error_of;
using training::boulevard::Offsets;
using training::boulevard::Outputs;
using training::boulevard::Recursion;
using training::boulevard::RecursionSettings;

// Every test here uses seed 42 and seed tag 0xb007e7; round_rng rebuilds a round's generator from
// these same two values, so changing either here means changing it there too.
RecursionSettings settings_of(double lr, double dropout, std::uint64_t k, std::optional<double> truncation = {}) {
  RecursionSettings s;
  s.learning_rate = lr;
  s.dropout = dropout;
  s.parallel_trees = k;
  s.truncation = truncation;
  s.seed = 42;
  s.seed_tag = 0xb007e7;
  return s;
}

// Round r, slot k returns value (r + 1) * (k + 1) * (row + 1) / 8 on every row.
std::vector<float> output_of(std::uint64_t n, std::uint64_t r, std::uint64_t k) {
  std::vector<float> out(n);
  // Each value is a small integer over 8, so it is exact in float; for example n = 3, r = 1, k = 0
  // gives 2/8, 4/8 and 6/8. This is why the BRAT-P test can compare with EXPECT_EQ.
  for (std::uint64_t i = 0; i < n; ++i) out[i] = float((r + 1) * (k + 1) * (i + 1)) / 8.0f;
  return out;
}

// Holds what one step callback received: a copy of its offsets, the round and slot it was asked
// for, and the first 64-bit draw from the generator it was handed. That draw shows how many draws
// the recursion made before the callback.
struct Call {
  Offsets offsets;
  std::uint64_t round, slot;
  std::uint64_t first_draw;
};

// Rebuilds the generator expected for round t from the seed and tag that settings_of sets, mixed
// with t. If the recursion derives its per-round generator any other way, first_draw will not
// match.
Rng round_rng(std::uint64_t t) { return Rng(42 ^ 0xb007e7 ^ (t * 0x9e3779b9)); }

// With one slot, the offsets at round r are expected to be the learning rate times the sum of the
// earlier outputs that dropout kept, divided by r.
TEST(BoulevardRecursion, SingleSlotOffsetsWithAndWithoutDropout) {
  const std::uint64_t n = 5;
  for (double dropout : {0.0, 0.5}) {
    Recursion rec(settings_of(0.4, dropout, 1), n);
    std::vector<Call> calls;
    for (std::uint64_t r = 0; r < 6; ++r) {
      rec.step([&](const Offsets& o, Rng& rng, std::uint64_t round, std::uint64_t slot) {
        calls.push_back({o, round, slot, rng.next_u64()});
        return Outputs{output_of(n, round, 0)};
      });
    }
    // The test expects outputs to be stored only when dropout is on. Without dropout the offsets
    // need no per-round outputs.
    EXPECT_EQ(rec.stored_outputs(), dropout > 0.0 ? 6u : 0u);
    for (std::uint64_t r = 0; r < 6; ++r) {
      // The round's generator: dropout draws one uniform per earlier round first.
      Rng rng = round_rng(r);
      std::vector<bool> kept(r, true);
      if (dropout > 0.0 && r > 0)
        for (std::uint64_t t = 0; t < r; ++t) kept[t] = double(rng.next_u64() >> 11) * 0x1p-53 >= dropout;
      EXPECT_EQ(calls[r].first_draw, rng.next_u64()) << r;
      EXPECT_EQ(calls[r].round, r);
      EXPECT_EQ(calls[r].slot, 0u);
      for (std::uint64_t i = 0; i < n; ++i) {
        double want = 0.0;
        for (std::uint64_t t = 0; t < r; ++t)
          if (kept[t]) want += double(output_of(n, t, 0)[i]);
        // The divisor is r, not the number of kept rounds. With no dropout at r = 3, row 0 sums
        // 1/8 + 2/8 + 3/8 = 0.75, and 0.4 / 3 times that gives 0.1.
        if (r > 0) want *= 0.4 / double(r);
        // The tolerance is relative, so round 0 and any round whose earlier outputs were all
        // dropped must give exactly 0.
        EXPECT_NEAR(calls[r].offsets[0][i], want, 1e-12 * std::fabs(want)) << r << " " << i;
      }
    }
  }
}

// BRAT-P with two slots, learning rate 1 and truncation 0.5. In round 0 the slots grow one at a
// time, and slot 1 sees slot 0's tree. After that, each round makes one call for both slots, and
// each slot is offset by the other slot's work.
TEST(BoulevardRecursion, BratPGrowsRoundZeroInTurnThenLeavesOneOut) {
  const std::uint64_t n = 3;
  Recursion rec(settings_of(1.0, 0.0, 2, 0.5), n);
  std::vector<Call> calls;
  for (std::uint64_t r = 0; r < 3; ++r) {
    rec.step([&](const Offsets& o, Rng&, std::uint64_t round, std::uint64_t slot) {
      calls.push_back({o, round, slot, 0});
      Outputs out;
      // Returns one output per offset vector it was given. In round 0 the second call starts at
      // slot 1, so slot + k picks the right output.
      for (std::uint64_t k = 0; k < o.size(); ++k) out.push_back(output_of(n, round, slot + k));
      return out;
    });
  }
  ASSERT_EQ(calls.size(), 4u);  // two single calls in round 0, then one per round
  EXPECT_EQ(calls[0].slot, 0u);
  EXPECT_EQ(calls[1].slot, 1u);
  EXPECT_EQ(calls[1].offsets.size(), 1u);
  EXPECT_EQ(calls[2].offsets.size(), 2u);
  for (std::uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(calls[0].offsets[0][i], 0.0);
    // Slot 1 fits against slot 0's tree, clamped to the truncation.
    EXPECT_EQ(calls[1].offsets[0][i], std::min(double(output_of(n, 0, 0)[i]), 0.5));
    // Round 2: each slot against the other slot's average over the two rounds done.
    for (std::uint64_t k = 0; k < 2; ++k) {
      // This is the other slot's sum over rounds 0 and 1. For k = 1 and i = 2 that is 3/8 + 6/8 =
      // 9/8; half of it is 0.5625, which the truncation clamps to 0.5.
      const double other = double(output_of(n, 0, 1 - k)[i]) + double(output_of(n, 1, 1 - k)[i]);
      EXPECT_EQ(calls[3].offsets[k][i], std::min(0.5 * other, 0.5));
    }
  }
  EXPECT_EQ(rec.rounds(), 3u);
  // These two values pin the factor for 2 slots after 3 rounds and for learning rate 0.5 with 1
  // slot after 0 rounds.
  EXPECT_DOUBLE_EQ(training::boulevard::boulevard_factor(1.0, 2, 3), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(training::boulevard::boulevard_factor(0.5, 1, 0), 1.5);
}

// ---- honest refit ----

std::vector<float> values_of(const tree::RegTree& t) {
  std::vector<float> out;
  for (const auto& node : t.nodes) {
    out.push_back(node.leaf_value);
    out.push_back(node.sum_hess);
  }
  return out;
}

// Builds a refit record with learning rate 1; subsample, lambda and the intercept flag come from
// the caller, and every other field keeps its default.
inference::BoulevardInfo refit_info(bool intercept, double subsample = 1.0, double lambda = 0.0) {
  inference::BoulevardInfo info;
  info.learning_rate = 1.0;
  info.subsample = subsample;
  info.reg_lambda = lambda;
  info.intercept_from_labels = intercept;
  return info;
}

TEST(HonestRefit, OneRoundGivesScaledLeafMeansAndCounts) {
  const auto f = testing::boulevard_fixture(80, 3, 1, 3, refit_info(true), 10);
  const model::BoostedModel refit = inference::refit::honest_refit(*f.model, f.train);
  const auto& y = *f.train.labels();
  double mean = -0.0;
  for (float v : y) mean += double(v);
  // With intercept_from_labels set, the refit base score is expected to be the mean label,
  // computed in double and then rounded to f32.
  const float b = float(mean / 80.0);
  EXPECT_EQ(refit.base_score, std::vector<float>{b});
  // The refit keeps the input tree's structure, so each row's leaf id in the input model tells
  // which leaf its residual lands in.
  const auto leaves = f.model->predict_leaf(f.train, model::Iterations::all()).values;
  const auto& nodes = refit.trees()[0].nodes;
  for (std::uint64_t id = 0; id < nodes.size(); ++id) {
    if (!nodes[id].is_leaf()) continue;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::uint64_t j = 0; j < 80; ++j)
      if (leaves[j] == id) sum += (double(y[j]) - double(b)) - 0.0, ++count;
    // Each leaf is expected to hold the mean residual of its rows times 2, the factor for one
    // round at learning rate 1. A leaf that no row reaches is expected to hold 0.
    const float want = count == 0 ? 0.0f : float(sum / double(count)) * float(2.0);
    EXPECT_EQ(nodes[id].leaf_value, want) << id;
    EXPECT_EQ(nodes[id].sum_hess, float(count));
  }
  // The root's cover counts every one of the 80 training rows.
  EXPECT_EQ(refit.trees()[0].nodes[0].sum_hess, 80.0f);
  // The input model is untouched.
  EXPECT_NE(values_of(f.model->trees()[0]), values_of(refit.trees()[0]));
}

TEST(HonestRefit, SubsamplesAndThreadsGiveOneResult) {
  // Six trees with subsample 0.6 and lambda 1. The refit must be bit-identical on one thread and
  // on eight, so its row sampling cannot depend on scheduling.
  const auto f = testing::boulevard_fixture(200, 3, 6, 3, refit_info(false, 0.6, 1.0), 10, 3, 2);
  std::vector<model::BoostedModel> refits;
  for (std::size_t threads : {1, 8})
    refits.push_back(testing::pool_of(threads)->install([&] { return inference::refit::honest_refit(*f.model, f.train); }));
  for (std::size_t t = 0; t < 6; ++t) EXPECT_EQ(values_of(refits[0].trees()[t]), values_of(refits[1].trees()[t]));
  // The intercept flag is off, so the base score passes through unchanged.
  EXPECT_EQ(refits[0].base_score, f.model->base_score);
}

TEST(HonestRefit, Refusals) {
  const auto f = testing::boulevard_fixture(30, 2, 2, 2, refit_info(true), 10);
  const auto refit = [&](const model::BoostedModel& m, const data::DMatrix& d) {
    return error_of([&] { inference::refit::honest_refit(m, d); });
  };
  // This copy is the same model with its Boulevard record removed, which makes it look like an
  // ordinary fit.
  model::BoostedModel plain = *f.model;
  plain.boulevard.reset();
  EXPECT_EQ(refit(plain, f.train),
            "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard` (or "
            "`booster = ebm` with `ebm_boulevard`)");
  // An EBM record with a Boulevard part but no tree terms. The refit checks this against the
  // model's two trees before anything else.
  model::BoostedModel ebm = plain;
  ebm.ebm.emplace();
  ebm.ebm->boulevard.emplace();
  EXPECT_EQ(refit(ebm, f.train), "model format error: invalid EBM record: 0 tree terms for 2 trees");
  // f.query is expected to carry no labels, and without labels there are no residuals to refit.
  EXPECT_EQ(refit(*f.model, f.query), "invalid values: needs labels");
  // Huge labels on one round: the leaf means fit in f32, the Boulevard factor 2 does not.
  const auto one = testing::boulevard_fixture(30, 2, 1, 2, refit_info(false), 10);
  // Replaces the labels with one column of 3e38, close to the top of the f32 range.
  std::vector<float> huge(30, 3e38f);
  EXPECT_EQ(refit(*one.model, data::DMatrix(one.train).with_label_matrix(huge, 1)),
            "invalid values: the refitted leaves overflow f32");
}

TEST(HonestRefit, RowSampleAndCovers) {
  Rng rng(5), same(5);
  // At rate 1 every row is taken and the generator is left untouched, as the next line confirms.
  EXPECT_EQ(inference::refit::row_sample(4, rng, 1.0), (std::vector<std::uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(rng.next_u64(), same.next_u64());  // nothing drawn
  // Even at a vanishingly small rate, 50 rows are expected to yield exactly one sampled row.
  const auto one = inference::refit::row_sample(50, rng, 1e-300);
  EXPECT_EQ(std::count(one.begin(), one.end(), 1), 1);

  // A deep chain: row i leaves at depth i; covers count the rows below every node.
  tree::RegTree t = tree::RegTree::with_root(0.0f);
  std::uint64_t at = 0;
  std::vector<std::uint32_t> leaves;
  // Each expansion splits the rightmost node. Its left child becomes a leaf and is recorded as row
  // d's leaf, and the walk continues down the right child.
  for (int d = 0; d < 20000; ++d) {
    tree::TreeSplit s;
    const auto [l, r] = t.expand(at, s, 0.0f, 0.0f, 0.0f, 0.0f);
    leaves.push_back(std::uint32_t(l));
    at = std::uint64_t(r);
  }
  std::vector<tree::RegTree> trees{t};
  // Row i's leaf is leaves[i]. Every node's cover must count the rows below it along a 20000-deep
  // chain.
  inference::refit::update_covers(trees, leaves);
  EXPECT_EQ(trees[0].nodes[0].sum_hess, 20000.0f);
  // The last right child is reached by no row, so its cover stays 0. Leaf 5 is reached only by row
  // 5.
  EXPECT_EQ(trees[0].nodes[at].sum_hess, 0.0f);
  EXPECT_EQ(trees[0].nodes[leaves[5]].sum_hess, 1.0f);
}

}  // namespace
}  // namespace tervane
