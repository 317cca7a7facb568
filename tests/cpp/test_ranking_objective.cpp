// The ranking objectives: LambdaMART lambdas of worked queries, pair budgets, query
// weights, XE-NDCG targets and their random streams, the checks before training, and
// the same cells on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data_testing.h"
#include "objective/loss.h"
#include "objective/objective.h"
#include "objective/ranking.h"
#include "objective/xendcg.h"
#include "parallel/thread_pool.h"
#include "rng.h"

#include "bits_testing.h"
#include "pool_testing.h"

namespace tervane::objective {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using ::tervane::testing::pool_of;

using ::tervane::testing::same_bits;

// Builds a loss from an objective name: k becomes the per-sample pair budget and seed the XE-NDCG
// seed.
std::shared_ptr<const Loss> rank_loss(std::string_view name, std::uint64_t k = 32,
                                      std::uint64_t seed = 0) {
  ObjectiveParts parts;
  parts.lambdarank_num_pair_per_sample = k;
  LossContext context;
  context.xendcg_seed = seed;
  return build_loss(*Objective::from_parts(name, parts), context);
}

std::vector<GradPair> cells(const Loss& loss, const std::vector<float>& preds,
                            const std::vector<float>& labels, const data::GroupInfo* groups,
                            const std::vector<float>* weights = nullptr) {
  // Cells start at -7 so a row the loss never writes shows up as -7 instead of a plausible zero.
  std::vector<GradPair> out(preds.size(), GradPair{-7.0f, -7.0f});
  Weights w;
  // w is bound only when weights are given.
  if (weights) w = std::span<const float>(*weights);
  loss.gradient_grouped(preds, labels, w, groups, out);
  return out;
}

void expect_cell(const GradPair& c, float g, float h) {
  // FLOAT_EQ allows a few units in the last place, unlike the bit checks of same_bits.
  EXPECT_FLOAT_EQ(c.grad, g);
  EXPECT_FLOAT_EQ(c.hess, h);
}

TEST(LambdaMart, WorkedQueries) {
  // Offsets 0 and 2: one query holding both rows.
  const data::GroupInfo one{{0, 2}};
  // Equal scores: rho = 0.5, no damping, L = 1 and f = 1.
  const auto pairwise = rank_loss("rank:pairwise");
  // Row 0 has the higher label, so it gets a negative gradient and row 1 the same amount with the
  // opposite sign; both hessians match.
  std::vector<GradPair> c = cells(*pairwise, {0.0f, 0.0f}, {1.0f, 0.0f}, &one);
  expect_cell(c[0], -0.5f, 0.5f);
  expect_cell(c[1], 0.5f, 0.5f);
  // The better row ranked second: gap damping 1 / 1.01 and rho = 1 / (1 + e).
  c = cells(*pairwise, {0.0f, 1.0f}, {1.0f, 0.0f}, &one);
  expect_cell(c[0], -0.6456959f, 0.34730873f);
  expect_cell(c[1], 0.6456959f, 0.34730873f);
  // NDCG with the top grade 31 (gain 2^31 - 1) against 0.
  c = cells(*rank_loss("rank:ndcg"), {0.0f, 0.0f}, {31.0f, 0.0f}, &one);
  expect_cell(c[0], -0.22659822f, 0.22659822f);
  expect_cell(c[1], 0.22659822f, 0.22659822f);
  // MAP: swapping the two rows changes the average precision by 0.5.
  c = cells(*rank_loss("rank:map"), {0.0f, 0.0f}, {1.0f, 0.0f}, &one);
  expect_cell(c[0], -0.29248124f, 0.29248124f);
  expect_cell(c[1], 0.29248124f, 0.29248124f);
}

TEST(LambdaMart, QueriesWithoutPairsStayZero) {
  // A query of one row, a query of equal labels, and an NDCG query whose labels are 0.
  const data::GroupInfo groups{{0, 1, 4, 6}};
  const std::vector<float> preds = {1, 2, 3, 4, 5, 6};
  const std::vector<float> labels = {1, 2, 2, 2, 0, 0};
  for (const char* name : {"rank:pairwise", "rank:ndcg", "rank:map"}) {
    for (const GradPair& c : cells(*rank_loss(name), preds, labels, &groups)) {
      EXPECT_EQ(c.grad, 0.0f) << name;
      EXPECT_EQ(c.hess, 0.0f) << name;
    }
  }
}

TEST(LambdaMart, PairBudget) {
  // Scores rank the rows 0, 1, 2; with k = 1 only pairs with the top row count, so row 1
  // (equal to the top row's label) gets nothing.
  const data::GroupInfo one{{0, 3}};
  const std::vector<float> preds = {3, 2, 1}, labels = {1, 1, 0};
  const std::vector<GradPair> k1 = cells(*rank_loss("rank:pairwise", 1), preds, labels, &one);
  EXPECT_EQ(k1[1].grad, 0.0f);
  EXPECT_LT(k1[0].grad, 0.0f);
  // With k = 2 row 1 also pairs with row 2, which has a lower label, so it gets a negative
  // gradient.
  const std::vector<GradPair> k2 = cells(*rank_loss("rank:pairwise", 2), preds, labels, &one);
  EXPECT_LT(k2[1].grad, 0.0f);
}

TEST(LambdaMart, QueryWeightsAverageToOne) {
  const data::GroupInfo groups{{0, 2, 4}};
  const std::vector<float> preds = {0, 0, 0, 0}, labels = {1, 0, 1, 0};
  const auto loss = rank_loss("rank:pairwise");
  const std::vector<GradPair> plain = cells(*loss, preds, labels, &groups);
  const std::vector<float> weights = {1, 1, 3, 3};  // omega = 2 / 4
  const std::vector<GradPair> weighted = cells(*loss, preds, labels, &groups, &weights);
  for (std::size_t r = 0; r < 4; ++r) {
    // Each query's weight times omega: 1 × 0.5 for the first query and 3 × 0.5 for the second.
    const float scale = r < 2 ? 0.5f : 1.5f;
    EXPECT_FLOAT_EQ(weighted[r].grad, plain[r].grad * scale);
    EXPECT_FLOAT_EQ(weighted[r].hess, plain[r].hess * scale);
  }
  const std::vector<float> zero = {0, 0, 0, 0};  // omega = 0
  // All weights zero make omega 0, and the cells must come out as exact zeros, not NaN.
  for (const GradPair& c : cells(*loss, preds, labels, &groups, &zero)) {
    EXPECT_EQ(c.grad, 0.0f);
    EXPECT_EQ(c.hess, 0.0f);
  }
}

TEST(LambdaMart, MissingOrBrokenGroupsMakeOneQuery) {
  const auto loss = rank_loss("rank:ndcg");
  const std::vector<float> preds = {0.5f, 0.1f, 0.9f, 0.3f}, labels = {2, 0, 1, 3};
  // broken ends at row 3 of 4 and so does not cover the rows; like no groups at all, it must fall
  // back to one query over every row, bit for bit.
  const data::GroupInfo whole{{0, 4}}, broken{{0, 3}};
  const std::vector<GradPair> expected = cells(*loss, preds, labels, &whole);
  EXPECT_TRUE(same_bits(cells(*loss, preds, labels, nullptr), expected));
  EXPECT_TRUE(same_bits(cells(*loss, preds, labels, &broken), expected));
}

struct RandomQueries {
  // Parallel per-row arrays plus the query offsets that cut them into groups.
  std::vector<float> preds, labels, weights;
  data::GroupInfo groups;
};

RandomQueries random_queries(std::size_t n_queries, std::size_t max_rows, int max_label,
                             unsigned seed) {
  std::mt19937 gen(seed);
  // Queries have 1 to max_rows rows, grades 0 to max_label, scores in [-2, 2) and one weight drawn
  // per query, so weights stay constant within each query.
  std::uniform_int_distribution<std::size_t> len(1, max_rows);
  std::uniform_int_distribution<int> grade(0, max_label);
  std::uniform_real_distribution<float> score(-2.0f, 2.0f), weight(0.5f, 2.0f);
  RandomQueries q;
  q.groups.group_ptr.push_back(0);
  for (std::size_t j = 0; j < n_queries; ++j) {
    const std::size_t m = len(gen);
    const float w = weight(gen);
    for (std::size_t r = 0; r < m; ++r) {
      // Some ties in the scores, to exercise the stable order.
      q.preds.push_back(r % 5 == 4 ? q.preds.back() : score(gen));
      q.labels.push_back(static_cast<float>(grade(gen)));
      q.weights.push_back(w);
    }
    // group_ptr starts at 0 and gains each query's end, giving n_queries + 1 offsets.
    q.groups.group_ptr.push_back(q.preds.size());
  }
  return q;
}

TEST(RankingObjectives, SameCellsOnAnyThreadCount) {
  const RandomQueries q = random_queries(400, 40, 4, 7);
  for (const char* name : {"rank:pairwise", "rank:ndcg", "rank:map", "rank:xendcg"}) {
    // MAP reads its labels as relevant or not.
    std::vector<float> labels = q.labels;
    if (std::string_view(name) == "rank:map") {
      // Grades 3 and 4 become relevant, 0 to 2 not.
      for (float& y : labels) y = y > 2.0f ? 1.0f : 0.0f;
    }
    // Pair budget 8 and XE-NDCG seed 42.
    const auto loss = rank_loss(name, 8, 42);
    auto run = [&](std::size_t threads) {
      std::vector<GradPair> out(q.preds.size());
      data::MetaInfo info;
      info.labels = std::span<const float>(labels);
      info.weights = std::span<const float>(q.weights);
      info.groups = &q.groups;
      info.n_rows = q.preds.size();
      // Computes the round-3 gradient inside a pool of the given size.
      pool_of(threads)->install([&] { loss->gradient_info_at(q.preds, info, out, 3); });
      return out;
    };
    const std::vector<GradPair> serial = run(1);
    // One and eight threads must give identical bits for every objective.
    EXPECT_TRUE(same_bits(serial, run(8))) << name;
    for (const GradPair& c : serial) EXPECT_TRUE(std::isfinite(c.grad) && std::isfinite(c.hess));
  }
}

// ---- XE-NDCG ------------------------------------------------------------------------

float draw(std::uint64_t seed, std::uint64_t round, std::uint64_t query, std::size_t row) {
  // Each (seed, round, query) triple gets its own stream, keyed by a hash that also includes a
  // fixed tag.
  SplitMix64 stream{hash_keys({seed, 0x78656E646367ULL, round, query})};
  std::uint64_t x = 0;
  // Row r within the query takes the stream's (r + 1)-th output.
  for (std::size_t r = 0; r <= row; ++r) x = stream.next();
  // The top 24 bits times 2^-24 give a float in [0, 1) that is exact in float.
  return static_cast<float>(x >> 40) * 0x1p-24f;
}

TEST(Xendcg, TwoEqualScores) {
  // p = q = (0.5, 0.5): the expansion collapses to grad = p - tau, hess = 1/4.
  const auto loss = rank_loss("rank:xendcg", 32, 99);
  // Offsets 0, 1, 3: query 0 is row 0 alone, query 1 is rows 1 and 2.
  const data::GroupInfo groups{{0, 1, 3}};
  const std::vector<GradPair> c = cells(*loss, {5.0f, 0.0f, 0.0f}, {3.0f, 1.0f, 0.0f}, &groups);
  expect_cell(c[0], 0.0f, 0.0f);  // a query of one row
  // Targets are 2^label minus a draw, so label 1 gives 2 - u and label 0 gives 1 - u, drawn for
  // query 1 at rows 0 and 1 within it; each gradient is p = 0.5 minus that row's share of the
  // target sum.
  const double t0 = 2.0 - draw(99, 0, 1, 0), t1 = 1.0 - draw(99, 0, 1, 1);
  EXPECT_NEAR(c[1].grad, 0.5 - t0 / (t0 + t1), 1e-6);
  EXPECT_NEAR(c[2].grad, 0.5 - t1 / (t0 + t1), 1e-6);
  EXPECT_FLOAT_EQ(c[1].hess, 0.25f);
  EXPECT_FLOAT_EQ(c[2].hess, 0.25f);
}

TEST(Xendcg, DrawsDependOnSeedRoundAndQuery) {
  const RandomQueries q = random_queries(20, 10, 3, 1);
  data::MetaInfo info;
  info.labels = std::span<const float>(q.labels);
  info.groups = &q.groups;
  info.n_rows = q.preds.size();
  auto run = [&](std::uint64_t seed, std::uint64_t round) {
    std::vector<GradPair> out(q.preds.size());
    rank_loss("rank:xendcg", 32, seed)->gradient_info_at(q.preds, info, out, round);
    return out;
  };
  // The same seed and round repeat bit for bit; a new round or a new seed must change the cells.
  EXPECT_TRUE(same_bits(run(5, 2), run(5, 2)));
  EXPECT_FALSE(same_bits(run(5, 2), run(5, 3)));
  EXPECT_FALSE(same_bits(run(5, 2), run(6, 2)));
  std::vector<GradPair> round0(q.preds.size());
  // gradient_info, which takes no round, must match round 0.
  rank_loss("rank:xendcg", 32, 5)->gradient_info(q.preds, info, round0);
  EXPECT_TRUE(same_bits(round0, run(5, 0)));
}

TEST(Xendcg, DominantRowUsesTheFirstOrderForm) {
  // Scores 20 apart: the top row's complement comes from the other row's mass (about
  // 2.06e-9, not 1 - p = 0), which sends the query to the first-order form.
  const auto loss = rank_loss("rank:xendcg", 32, 4);
  // No groups, so both rows form query 0, the index passed to draw below.
  const std::vector<GradPair> c = cells(*loss, {20.0f, 0.0f}, {1.0f, 0.0f}, nullptr);
  // e = exp(-20) is the other row's mass relative to the top row, so p0 = 1 / (1 + e) and the
  // expected hessian p0 · e / (1 + e) stays positive.
  const double e = std::exp(-20.0), p0 = 1.0 / (1.0 + e);
  EXPECT_NEAR(c[0].hess, p0 * (e / (1.0 + e)), 1e-15);
  EXPECT_GT(c[0].hess, 0.0f);
  const double t0 = 2.0 - draw(4, 0, 0, 0), t1 = 1.0 - draw(4, 0, 0, 1);
  EXPECT_NEAR(c[0].grad, p0 - t0 / (t0 + t1), 1e-6);
}

TEST(Xendcg, RowWeights) {
  const auto loss = rank_loss("rank:xendcg", 32, 4);
  const std::vector<float> weights = {2.0f, 0.0f};
  const std::vector<GradPair> plain = cells(*loss, {0.3f, 0.1f}, {2.0f, 0.0f}, nullptr);
  const std::vector<GradPair> c = cells(*loss, {0.3f, 0.1f}, {2.0f, 0.0f}, nullptr, &weights);
  // Row weights scale the cells directly: weight 2 doubles row 0 and weight 0 zeroes row 1.
  expect_cell(c[0], plain[0].grad * 2.0f, plain[0].hess * 2.0f);
  expect_cell(c[1], 0.0f, 0.0f);
}

// ---- checks, starting margins and slots ----------------------------------------------

TEST(RankingObjectives, ValidateInfo) {
  struct Case {
    const char* objective;
    std::vector<float> labels;
    std::vector<std::uint64_t> group_ptr;  // empty: no groups
    std::vector<float> weights;            // empty: no weights
    std::uint64_t n_targets;
    const char* error;  // nullptr: accepted
  };
  // Messages must match exactly; kRanges names the 5 rows that n_rows sets below.
  const char* kDomain = "invalid labels: outside the objective's valid domain";
  const char* kRanges =
      "invalid group_sizes: query groups are not non-empty consecutive row ranges covering the 5 "
      "rows";
  // Label domains differ by objective: NDCG accepts 2.5 but not 31.5, negative or NaN labels;
  // XE-NDCG accepts 31 but not 2.5; pairwise takes 100 and even NaN; MAP rejects -0.5. Offsets 0,
  // 3, 3, 5 contain an empty group, and 0, 2, 4 leave row 4 uncovered.
  const std::vector<Case> cases = {
      {"rank:ndcg", {2.5f, 0, 1, 0, 1}, {0, 2, 5}, {}, 1, nullptr},
      {"rank:ndcg", {31.5f, 0, 1, 0, 1}, {0, 2, 5}, {}, 1, kDomain},
      {"rank:ndcg", {-1, 0, 1, 0, 1}, {0, 2, 5}, {}, 1, kDomain},
      {"rank:ndcg", {kNaN, 0, 1, 0, 1}, {0, 2, 5}, {}, 1, kDomain},
      {"rank:xendcg", {2.5f, 0, 1, 0, 1}, {0, 2, 5}, {}, 1, kDomain},
      {"rank:xendcg", {31, 0, 1, 0, 1}, {0, 2, 5}, {}, 1, nullptr},
      {"rank:pairwise", {100, kNaN, 1, 0, 1}, {0, 2, 5}, {}, 1, nullptr},
      {"rank:map", {-0.5f, 0, 1, 0, 1}, {0, 2, 5}, {}, 1, kDomain},
      // The label domain is checked before the groups.
      {"rank:pairwise", {-0.5f, 0, 1, 0, 1}, {}, {}, 1, kDomain},
      {"rank:pairwise", {1, 0, 1, 0, 1}, {}, {}, 1,
       "invalid group_sizes: ranking objectives require query groups"},
      {"rank:pairwise", {1, 0, 1, 0, 1}, {0, 3, 3, 5}, {}, 1, kRanges},
      {"rank:pairwise", {1, 0, 1, 0, 1}, {0, 2, 4}, {}, 1, kRanges},
      {"rank:pairwise", {1, 0, 1, 0, 1}, {}, {}, 1,
       "invalid group_sizes: ranking objectives require query groups"},
      {"rank:pairwise", {1, 0, 1, 0, 1}, {0, 2, 5}, {1, 1, 2, 2, 2}, 1, nullptr},
      {"rank:xendcg", {1, 0, 1, 0, 1}, {0, 2, 5}, {1, 2, 2, 2, 2}, 1,
       "invalid weights: ranking objectives require one constant weight per query group"},
      {"rank:ndcg", {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, {0, 2, 5}, {}, 2,
       "invalid labels: 2 label columns but the objective models 1"},
      {"rank:ndcg", {1, 0, 1}, {0, 2, 5}, {}, 1, "invalid labels: 3 labels for 5 rows of 1 targets"},
  };
  for (const Case& c : cases) {
    data::GroupInfo groups{c.group_ptr};
    data::MetaInfo info;
    info.labels = std::span<const float>(c.labels);
    info.n_targets = c.n_targets;
    info.n_rows = 5;
    // An empty group_ptr leaves info.groups unset, meaning no groups.
    if (!c.group_ptr.empty()) info.groups = &groups;
    if (!c.weights.empty()) info.weights = std::span<const float>(c.weights);
    const auto loss = rank_loss(c.objective);
    // A null error means the info must be accepted.
    if (c.error == nullptr) {
      EXPECT_NO_THROW(loss->validate_info(info)) << c.objective;
    } else {
      // The error must be of kind InvalidData with exactly this message.
      EXPECT_TERVANE_ERROR(ErrorKind::InvalidData, c.error, loss->validate_info(info));
    }
  }
}

TEST(RankingObjectives, BaseMargins) {
  const std::vector<float> labels = {1, 0, 0, 1};
  const data::GroupInfo groups{{0, 2, 4}};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.groups = &groups;
  info.n_rows = 4;
  for (const char* name : {"rank:pairwise", "rank:xendcg"}) {
    // A well-formed layout gives one finite starting margin.
    const std::vector<float> m = rank_loss(name)->base_margins_info(info);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(std::isfinite(m[0])) << name;
  }
  info.n_rows = 5;  // layout broken
  for (const char* name : {"rank:ndcg", "rank:xendcg"}) {
    const std::vector<float> m = rank_loss(name)->base_margins_info(info);
    ASSERT_EQ(m.size(), 1u);
    // A broken layout gives NaN rather than an exception.
    EXPECT_TRUE(std::isnan(m[0]));
  }
}

TEST(RankingObjectives, Slots) {
  struct Case {
    const char* name;
    std::uint64_t k;
    const char* metric;
  };
  // The LambdaMART objectives put the pair budget k into their metric name; XE-NDCG reports plain
  // ndcg.
  for (const Case& c : {Case{"rank:pairwise", 32, "ndcg@32"}, Case{"rank:ndcg", 5, "ndcg@5"},
                        Case{"rank:map", 8, "map@8"}, Case{"rank:xendcg", 8, "ndcg"}}) {
    const auto loss = rank_loss(c.name, c.k);
    EXPECT_EQ(loss->name(), c.name);
    EXPECT_EQ(loss->n_outputs(), 1u);
    EXPECT_EQ(loss->default_metric().name(), c.metric);
    // No ranking loss here returns a split gradient.
    EXPECT_FALSE(loss->split_gradient(0, {}).has_value());
  }
}

}  // namespace
}  // namespace tervane::objective
