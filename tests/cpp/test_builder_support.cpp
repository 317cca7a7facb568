// Builder configuration, interaction constraints, row sums and final leaf values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>
#include <vector>

#include "config/params.h"
#include "objective/objective.h"
#include "panic.h"
#include "tree/builder/builder_config.h"
#include "tree/builder/shared.h"

namespace tervane::tree::builder {
namespace {

using Features = std::vector<std::uint32_t>;
// Bounds sides of plus or minus infinity leave a leaf value unclamped on that side.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each constant reads back widened from its float form, so lambda 0.1 becomes 0.10000000149011612
// just as alpha becomes 0.3f. Monotone entries map Increasing, None and Decreasing to 1, 0 and -1.
// The interaction group {2, 0, 2} comes back sorted and without its duplicate as {0, 2}, and the
// empty group keeps its place.
TEST(BuilderConfig, FromTrainingParams) {
  config::TrainingParams p;
  p.lambda = 0.1;
  p.alpha = 0.3;
  p.min_child_weight = 1.1;
  p.monotone_constraints = {config::Monotone::Increasing, config::Monotone::None,
                            config::Monotone::Decreasing};
  p.interaction_constraints = {{2, 0, 2}, {1}, {}};
  const BuilderConfig c(p);
  EXPECT_EQ(c.params, &p);
  EXPECT_EQ(c.constants.lambda, 0.10000000149011612);
  EXPECT_EQ(c.constants.alpha, static_cast<double>(0.3f));
  EXPECT_EQ(c.constants.min_child_weight, static_cast<double>(1.1f));
  // With the default objective and max_delta_step the bound stays at 0.
  EXPECT_EQ(c.constants.max_delta_step, 0.0);
  EXPECT_EQ(c.monotone, (std::vector<std::int8_t>{1, 0, -1}));
  EXPECT_EQ(c.monotone_sign(2), -1);
  EXPECT_EQ(c.monotone_sign(3), 0);  // past the list: unconstrained
  ASSERT_TRUE(c.interactions.has_value());
  EXPECT_EQ(*c.interactions, (std::vector<Features>{{0, 2}, {1}, {}}));

  // Params with no interaction groups give no constraint set at all, not an empty one.
  config::TrainingParams none;
  EXPECT_FALSE(BuilderConfig(none).interactions.has_value());
}

// The automatic setting resolves to 0.7f widened for count:poisson and to 0 for other objectives.
// Unbounded gives 0 even under Poisson, and an explicit bound is widened from f32 like the other
// constants.
TEST(BuilderConfig, MaxDeltaStepStates) {
  const auto poisson = objective::Objective::from_parts("count:poisson", {});
  ASSERT_TRUE(poisson.has_value());
  struct Case {
    bool poisson;
    config::MaxDeltaStep step;
    double want;
  };
  const Case cases[] = {
      {true, config::MaxDeltaStep::automatic(), 0.699999988079071},
      {false, config::MaxDeltaStep::automatic(), 0.0},
      {true, config::MaxDeltaStep::unbounded(), 0.0},
      {false, config::MaxDeltaStep::bound(0.1), 0.10000000149011612},
  };
  for (const Case& k : cases) {
    config::TrainingParams p;
    if (k.poisson) p.objective = *poisson;
    p.max_delta_step = k.step;
    EXPECT_EQ(BuilderConfig(p).constants.max_delta_step, k.want);
  }
}

// The allowed set is the union of every group holding the whole new path, or the new path alone
// when no group does. For path {1} plus feature 0 only {0, 1} holds both, so {0, 1} is allowed;
// path {0} plus 2 has no such group and yields {0, 2}.
TEST(BuilderConfig, NextAllowed) {
  config::TrainingParams p;
  p.interaction_constraints = {{0, 1}, {1, 2}, {}};
  const BuilderConfig c(p);
  struct Case {
    Features path;
    std::uint32_t feature;
    Features new_path;
    Features allowed;
  };
  const Case cases[] = {
      {{}, 1, {1}, {0, 1, 2}},
      {{1}, 0, {0, 1}, {0, 1}},
      {{}, 3, {3}, {3}},            // in no group: only itself
      {{0, 1}, 1, {0, 1}, {0, 1}},  // a feature already on the path
      {{0}, 2, {0, 2}, {0, 2}},     // no common group: the path alone
  };
  for (const Case& k : cases) {
    const auto s = c.next_allowed(k.path, k.feature);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->path, k.new_path) << k.feature;
    EXPECT_EQ(s->allowed, k.allowed) << k.feature;
  }
  config::TrainingParams free;
  // Without interaction constraints next_allowed returns no set, leaving every feature open.
  EXPECT_FALSE(BuilderConfig(free).next_allowed({}, 4).has_value());

  config::TrainingParams only01;
  only01.interaction_constraints = {{0, 1}};
  // Feature 2 lies outside the only group, so it may only combine with itself.
  const auto s = BuilderConfig(only01).next_allowed({}, 2);
  EXPECT_EQ(s->allowed, Features{2});
}

// A config renumbered to listed features gives the renumbered answers of the full one.
TEST(BuilderConfig, RenumberedToListedFeatures) {
  // renumber rewrites feature numbers as positions in the ascending listed vector. The monotone
  // signs shrink to positions 0 and 1 (features 1 and 3), since 5, 7 and 8 lie past the four
  // signs. In each group unlisted features drop out and the rest become positions, so {0, 5}
  // becomes {2}, {1, 7, 9} becomes {0, 3}, and {4} empties but keeps its slot.
  config::TrainingParams p;
  p.monotone_constraints = {config::Monotone::Increasing, config::Monotone::None,
                            config::Monotone::Decreasing, config::Monotone::Increasing};
  p.interaction_constraints = {{0, 5}, {1, 7, 9}, {4}};
  BuilderConfig c(p);
  const Features listed = {1, 3, 5, 7, 8};
  c.renumber(listed);
  EXPECT_EQ(c.monotone, (std::vector<std::int8_t>{0, 1}));
  EXPECT_EQ(*c.interactions, (std::vector<Features>{{2}, {0, 3}, {}}));
  const BuilderConfig full(p);
  for (const auto& [path, feature] : std::vector<std::pair<Features, std::uint32_t>>{
           {{}, 1}, {{}, 5}, {{1}, 7}, {{3}, 8}, {{5, 8}, 1}}) {
    Features local_path;
    for (const std::uint32_t f : path) {
      // Every path feature here is in listed, so find never reaches the end and yields its
      // position.
      local_path.push_back(static_cast<std::uint32_t>(std::find(listed.begin(), listed.end(), f) - listed.begin()));
    }
    const auto local = static_cast<std::uint32_t>(std::find(listed.begin(), listed.end(), feature) - listed.begin());
    const auto want = full.next_allowed(path, feature);
    const auto got = c.next_allowed(local_path, local);
    Features allowed;
    for (const std::uint32_t i : got->allowed) allowed.push_back(listed[i]);
    Features want_listed;
    // The full config may allow unlisted features, which the renumbered one cannot name, so only
    // listed ones are compared.
    for (const std::uint32_t f : want->allowed) {
      if (std::binary_search(listed.begin(), listed.end(), f)) want_listed.push_back(f);
    }
    EXPECT_EQ(allowed, want_listed) << feature;
  }
  // Each position, including those past the shortened sign list, must report the sign of the
  // feature it stands for.
  for (std::uint32_t i = 0; i < listed.size(); ++i) EXPECT_EQ(c.monotone_sign(i), full.monotone_sign(listed[i]));
}

TEST(BuilderSupport, SumRowsInListOrder) {
  // Rows 1 and 3 cancel at 1e8, which f32 holds exactly. In the list {1, 0, 3} the 1 from row 0
  // survives only because the running sum is f64, where 1e8 + 1 is exact.
  const std::vector<GradPair> g = {{1.0f, 0.5f}, {1e8f, 1.0f}, {1.0f, 0.25f}, {-1e8f, 2.0f}};
  EXPECT_EQ(sum_rows(g, std::vector<std::uint32_t>{}), GradStats());
  // {2, 0} adds row 2 then row 0: gradients 1 + 1 = 2, hessians 0.25 + 0.5 = 0.75.
  EXPECT_EQ(sum_rows(g, std::vector<std::uint32_t>{2, 0}), GradStats(2.0, 0.75));
  // f64 sums of f32 cells, added in list order.
  EXPECT_EQ(sum_rows(g, std::vector<std::uint32_t>{1, 0, 3}), GradStats(1.0, 3.5));
  // Index 4 is past the four rows and panics.
  EXPECT_THROW(sum_rows(g, std::vector<std::uint32_t>{0, 4}), Panic);
}

// Traced with lambda 1, the plain case gives -(-3) / (2 + 1) = 1. The clip case gives -6 / 3 = -2,
// which clips to -0.7 and then meets the lower bound -0.5. A hessian under min_child_weight gives
// 0 before bounds apply, so the bounded zero-hessian case lifts it to 0.2.
TEST(BuilderSupport, FinalizeLeafValues) {
  struct Case {
    const char* name;
    SplitConstants c;
    GradStats s;
    Bounds b;
    float want;
  };
  // As the cases use it: lambda 1, alpha 0, no max_delta_step, min_child_weight 1.
  const SplitConstants plain{1.0, 0.0, 0.0, 1.0};
  const double mds07 = static_cast<double>(0.7f);
  const Case cases[] = {
      {"plain", plain, GradStats(-3, 2), {}, 1.0f},
      {"zero hessian, bounded", plain, GradStats(-3, 0), {0.2, 1.0}, 0.2f},
      {"zero hessian", plain, GradStats(-3, 0), {}, 0.0f},
      {"below min_child_weight", plain, GradStats(-3, 0.5), {}, 0.0f},
      {"within alpha", {1.0, 0.5, 0.0, 0.0}, GradStats(0.25, 2), {}, -0.0f},
      {"clip", {1.0, 0.0, mds07, 0.0}, GradStats(6, 2), {}, -0.7f},
      {"clip then bound", {1.0, 0.0, mds07, 0.0}, GradStats(6, 2), {-0.5, kInf}, -0.5f},
      {"upper bound", plain, GradStats(-3, 2), {-kInf, 0.5}, 0.5f},
  };
  for (const Case& k : cases) {
    std::vector<Node> nodes(1);
    const std::vector<GradStats> stats = {k.s};
    const std::vector<Bounds> bounds = {k.b};
    finalize_leaf_values(nodes, stats, bounds, k.c);
    EXPECT_EQ(nodes[0].leaf_value, k.want) << k.name;
    // signbit separates -0.0 from 0.0, which compare equal; the alpha case must yield negative
    // zero.
    EXPECT_EQ(std::signbit(nodes[0].leaf_value), std::signbit(k.want)) << k.name;
  }
}

// Node 0 has children, so its leaf_value stays 9, while leaves 1 and 2 get 3 / 3 = 1 and -3 / 3 =
// -1.
TEST(BuilderSupport, FinalizeSkipsInnerNodesAndChecksShapes) {
  std::vector<Node> nodes(3);
  nodes[0].left = 1;
  nodes[0].right = 2;
  nodes[0].leaf_value = 9.0f;
  const std::vector<GradStats> stats = {GradStats(1, 1), GradStats(-3, 2), GradStats(3, 2)};
  const std::vector<Bounds> bounds(3);
  finalize_leaf_values(nodes, stats, bounds, SplitConstants{1.0, 0.0, 0.0, 1.0});
  EXPECT_EQ(nodes[0].leaf_value, 9.0f);
  EXPECT_EQ(nodes[1].leaf_value, 1.0f);
  EXPECT_EQ(nodes[2].leaf_value, -1.0f);

  const SplitConstants c{};
  // Stats or bounds shorter than the node list panic, as do a lower bound above the upper and a
  // NaN bound.
  EXPECT_THROW(finalize_leaf_values(nodes, std::span(stats).first(2), bounds, c), Panic);
  EXPECT_THROW(finalize_leaf_values(nodes, stats, std::span(bounds).first(2), c), Panic);
  std::vector<Bounds> inverted(3);
  inverted[2] = Bounds{1.0, -1.0};
  EXPECT_THROW(finalize_leaf_values(nodes, stats, inverted, c), Panic);
  inverted[2] = Bounds{std::numeric_limits<double>::quiet_NaN(), 1.0};
  EXPECT_THROW(finalize_leaf_values(nodes, stats, inverted, c), Panic);
}

}  // namespace
}  // namespace tervane::tree::builder
