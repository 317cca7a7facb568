// Growing histogram trees: depth-wise, loss-guided and symmetric growth, their limits, leaf
// rows and values, constraints, quantized gradients, and equality across thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder_testing.h"
#include "config/params.h"
#include "data/feature_rows.h"
#include "pool_testing.h"
#include "tree/builder/hist_tree/cpu_backend.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/builder/hist_tree/hist_pool.h"
#include "tree/builder/shared.h"
#include "tree/sampler.h"

namespace tervane::tree::builder::hist_tree {
namespace {

using builder_testing::count_leaves;
using builder_testing::leaf_of;
using builder_testing::make_problem;
using builder_testing::node_depths;
using builder_testing::Problem;
using config::GrowPolicy;

BuiltTree grow(const Problem& p, const config::TrainingParams& params, std::size_t threads = 1,
               bool leaf_rows = true, std::span<const std::uint32_t> rows = {},
               bool all_rows = true) {
  return testing::pool_of(threads)->install([&] {
    const HistTreeBuilder b(params, CPU_BACKEND, nullptr, 11);
    ColumnSampler sampler(p.index.n_features, std::nullopt, 21, params.colsample_bytree,
                          params.colsample_bylevel, params.colsample_bynode);
    return b.grow_tree(p.index, p.grads, all_rows ? std::span<const std::uint32_t>(p.rows) : rows,
                         sampler, leaf_rows);
  });
}

config::TrainingParams params_for(GrowPolicy policy, std::uint64_t max_depth,
                                  std::uint64_t max_leaves = 0) {
  config::TrainingParams p;
  p.grow_policy = policy;
  p.max_depth = max_depth;
  p.max_leaves = max_leaves;
  return p;
}

// The leaves' row lists partition the tree's rows in their order, every row routes to the
// leaf that lists it, and each leaf's value is the weight of its rows' exact sums.
void expect_consistent_leaves(const Problem& p, const BuiltTree& built, double lambda,
                              double value_tolerance) {
  const RegTree& t = built.tree;
  ASSERT_EQ(built.leaf_rows.size(), count_leaves(t));
  std::vector<std::uint32_t> seen;
  for (const LeafRows& leaf : built.leaf_rows) {
    ASSERT_LT(leaf.node, t.nodes.size());
    EXPECT_TRUE(t.nodes[leaf.node].is_leaf());
    EXPECT_TRUE(std::is_sorted(leaf.rows.begin(), leaf.rows.end()));
    for (const std::uint32_t r : leaf.rows) {
      ASSERT_EQ(leaf_of(t, p.index, p.cells[r]), leaf.node) << "row " << r;
    }
    const GradStats s = sum_rows(p.grads, leaf.rows);
    const double want = s.hess > 1.0 ? -s.grad / (s.hess + lambda) : 0.0;
    EXPECT_NEAR(t.nodes[leaf.node].leaf_value, want, value_tolerance) << "leaf " << leaf.node;
    seen.insert(seen.end(), leaf.rows.begin(), leaf.rows.end());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, p.rows);
}

TEST(HistTreeBuilder, LeavesMatchTheirRows) {
  struct Case {
    const char* name;
    GrowPolicy policy;
    double missing;
    std::vector<std::uint32_t> categorical;
    double path_smooth;
    bool extra;
  };
  const Case cases[] = {
      {"depthwise dense", GrowPolicy::Depthwise, 0.0, {}, 0.0, false},
      {"depthwise missing", GrowPolicy::Depthwise, 0.15, {}, 0.0, false},
      {"depthwise categorical", GrowPolicy::Depthwise, 0.1, {2}, 0.0, false},
      {"lossguide missing", GrowPolicy::Lossguide, 0.15, {2}, 0.0, false},
      {"symmetric missing", GrowPolicy::Symmetric, 0.15, {}, 0.0, false},
      {"path smoothed", GrowPolicy::Depthwise, 0.1, {2}, 1e-9, false},
      {"extra trees", GrowPolicy::Lossguide, 0.1, {2}, 0.0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Problem p = make_problem(3000, {16, 12, 6, 32}, k.missing, 17, k.categorical);
    config::TrainingParams params = params_for(k.policy, 4, k.policy == GrowPolicy::Lossguide ? 12 : 0);
    params.path_smooth = k.path_smooth;
    if (k.extra) params.extra_trees = 5;
    for (const std::size_t threads : {1, 8}) {
      const BuiltTree built = grow(p, params, threads);
      EXPECT_GT(built.tree.nodes.size(), 5u);
      expect_consistent_leaves(p, built, params.lambda, 1e-4);
    }
  }
}

// The same tree and leaf rows on one thread and on eight.
void expect_same_growth(const Problem& p, const config::TrainingParams& params) {
  const BuiltTree one = grow(p, params, 1);
  const BuiltTree eight = grow(p, params, 8);
  builder_testing::expect_same_tree(one.tree, eight.tree);
  EXPECT_GT(one.tree.nodes.size(), 20u);
  ASSERT_EQ(one.leaf_rows.size(), eight.leaf_rows.size());
  for (std::size_t i = 0; i < one.leaf_rows.size(); ++i) {
    EXPECT_EQ(one.leaf_rows[i].node, eight.leaf_rows[i].node);
    EXPECT_EQ(one.leaf_rows[i].rows, eight.leaf_rows[i].rows);
  }
}

TEST(HistTreeBuilder, SameTreeOnOneAndEightThreads) {
  struct Case {
    const char* name;
    GrowPolicy policy;
    std::uint64_t rows;
    double missing;
    bool quantized;
    bool extra;
    bool monotone = false;
    std::uint64_t leaves = 40;
  };
  // Plain gradients: dense rows, so every node histogram is summed in row order.
  const Case cases[] = {
      {"depthwise", GrowPolicy::Depthwise, 40000, 0.0, false, false},
      {"lossguide with speculation", GrowPolicy::Lossguide, 40000, 0.0, false, false},
      {"lossguide, speculation batches past 8 nodes", GrowPolicy::Lossguide, 40000, 0.0, false, false,
       false, 300},
      {"lossguide monotone", GrowPolicy::Lossguide, 40000, 0.0, false, false, true},
      // Nodes alone while they fill the threads, then batches of the best.
      {"lossguide, nodes alone then batches", GrowPolicy::Lossguide, 140000, 0.0, false, false,
       false, 120},
      {"symmetric", GrowPolicy::Symmetric, 40000, 0.0, false, false},
      {"extra trees", GrowPolicy::Depthwise, 40000, 0.0, false, true},
      {"quantized depthwise", GrowPolicy::Depthwise, 40000, 0.1, true, false},
      {"quantized lossguide", GrowPolicy::Lossguide, 40000, 0.1, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Problem p = make_problem(k.rows, {64, 32, 16, 128, 8, 200}, k.missing, 23);
    config::TrainingParams params =
        params_for(k.policy, k.leaves > 40 ? 0 : 6, k.policy == GrowPolicy::Lossguide ? k.leaves : 0);
    if (k.quantized) params.use_quantized_grad = config::QuantizedGradOptions{};
    if (k.extra) params.extra_trees = 9;
    if (k.monotone) {
      params.monotone_constraints = {config::Monotone::Decreasing, config::Monotone::Increasing};
    }
    expect_same_growth(p, params);
  }
}

// Small and medium data, where each node's work decides how it is shared out: many features
// over few rows, and many rows per leaf still to grow.
TEST(HistTreeBuilder, SameTreeOnOneAndEightThreadsWhateverTheNodeSize) {
  struct Case {
    const char* name;
    GrowPolicy policy;
    std::uint64_t rows;
    std::uint32_t features;
    std::uint32_t bins;
    double missing;
    std::uint64_t leaves;
  };
  const Case cases[] = {
      {"depthwise, wide", GrowPolicy::Depthwise, 3000, 24, 32, 0.0, 0},
      {"lossguide, wide", GrowPolicy::Lossguide, 3000, 24, 32, 0.0, 63},
      {"lossguide, missing values", GrowPolicy::Lossguide, 3000, 24, 32, 0.2, 63},
      {"lossguide, many rows per leaf", GrowPolicy::Lossguide, 140000, 32, 16, 0.0, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Problem p =
        make_problem(k.rows, std::vector<std::uint32_t>(k.features, k.bins), k.missing, 29);
    expect_same_growth(p, params_for(k.policy, k.leaves == 0 ? 6 : 0, k.leaves));
  }
}

// The CPU backend, with its nodes' histograms kept as lists of the cells they set and their
// cells summed by feature ranges, against the plain whole-node builds of the same backend.
class WholeNodes final : public tree::histogram::HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const GradPair> grads, std::span<GradStats> hist) const override {
    CPU_BACKEND.build(index, rows, grads, hist);
  }
  void prepare(const data::GHistIndex&, std::span<const GradPair>) const override {}
};

// Nodes that list the cells they set, and build, subtract, scan and clear only those, grow
// the trees that whole histograms grow: on every layout, with categorical features, node
// sizes on both sides of the row-block sums, and gradients whose hessians are not all
// positive, where lists must not be kept. The tables hold few codes per row beside many
// bins, so that their trees keep lists.
TEST(HistTreeBuilder, ListedCellsGrowTheTreesOfWholeHistograms) {
  struct Case {
    const char* name;
    data::ColumnLayout layout;
    double missing;
    std::uint64_t rows;
  };
  const Case cases[] = {
      {"complete columns", data::ColumnLayout::Dense, 0.0, 800},
      {"columns with missing cells", data::ColumnLayout::Sparse, 0.45, 800},
      {"row-major codes", data::ColumnLayout::Absent, 0.95, 3000},
      {"row-major codes, row-block sums", data::ColumnLayout::Absent, 0.95, 20000},
  };
  std::vector<std::uint32_t> bins(40, 250);
  bins[1] = 12;
  bins[4] = 7;
  for (const Case& k : cases) {
    Problem p = make_problem(k.rows, bins, k.missing, 41, {1, 4});
    p.index = hist_testing::make_index(p.cells, bins, data::BinWidth::U16, k.layout);
    for (const std::uint32_t f : {1u, 4u}) {
      p.index.cuts.feature_types[f] = 1;
      for (std::uint32_t b = 0; b < bins[f]; ++b) {
        p.index.cuts.cut_values[p.index.cuts.cut_ptrs[f] + b] = static_cast<float>(b);
      }
    }
    for (const bool zero_hess : {false, true}) {
      if (zero_hess) {
        for (std::size_t r = 0; r < p.grads.size(); r += 7) p.grads[r].hess = 0.0f;
      }
      for (const GrowPolicy policy : {GrowPolicy::Depthwise, GrowPolicy::Lossguide}) {
        const config::TrainingParams params =
            params_for(policy, policy == GrowPolicy::Depthwise ? 7 : 0, policy == GrowPolicy::Lossguide ? 63 : 0);
        for (const std::size_t threads : {1u, 8u}) {
          SCOPED_TRACE(::testing::Message() << k.name << ", hessians " << (zero_hess ? "with zeros" : "positive")
                                            << ", policy " << int(policy) << ", threads " << threads);
          const auto grow_with = [&](const tree::histogram::HistogramBackend& backend) {
            return testing::pool_of(threads)->install([&] {
              const HistTreeBuilder b(params, backend, nullptr, 11);
              ColumnSampler sampler(p.index.n_features, std::nullopt, 21, 1.0, 1.0, 1.0);
              return b.grow_tree(p.index, p.grads, p.rows, sampler, true);
            });
          };
          const BuiltTree listed = grow_with(CPU_BACKEND);
          const BuiltTree whole = grow_with(WholeNodes());
          builder_testing::expect_same_tree(listed.tree, whole.tree);
          EXPECT_GT(count_leaves(listed.tree), 20u);
        }
      }
    }
  }
}

// Buffers come back clean, listed or dirty; taken again, clearing their ranges leaves them
// all +0.0, whether the ranges are cleared in one go or piece by piece.
TEST(HistPool, BuffersComeBackClearable) {
  HistPool pool;
  const std::size_t n = 100;
  HistPool::Buffer fresh = pool.take(n);
  ASSERT_EQ(fresh.cells.size(), n);
  EXPECT_EQ(fresh.written.state, HistPool::Written::State::Clean);
  EXPECT_TRUE(std::all_of(fresh.cells.begin(), fresh.cells.end(), [](const GradStats& c) { return c == GradStats(); }));

  // A buffer taken from the pool, its cells of `set` written.
  const auto stained = [&](std::size_t cells, std::vector<std::uint32_t> set) {
    std::vector<GradStats> b = pool.take(cells).cells;
    for (const std::uint32_t c : set) b[c] = GradStats(1.5, 2.0);
    return b;
  };
  pool.give(std::move(fresh.cells), std::vector<std::uint32_t>{});
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "dirty");
    const std::vector<std::uint32_t> set = {3, 40, 41, 99};
    pool.give(stained(n, set), listed ? std::optional(set) : std::nullopt);
    HistPool::Buffer b = pool.take(n);
    EXPECT_EQ(b.written.state, listed ? HistPool::Written::State::Some : HistPool::Written::State::Any);
    b.written.clear(b.cells, 0, 41);
    EXPECT_EQ(b.cells[41], GradStats(1.5, 2.0));  // not cleared yet
    b.written.clear(b.cells, 41, 100);
    EXPECT_TRUE(std::all_of(b.cells.begin(), b.cells.end(), [](const GradStats& c) { return c == GradStats(); }));
    EXPECT_THROW(b.written.clear(b.cells, 50, 101), Panic);
    pool.give(std::move(b.cells), std::vector<std::uint32_t>{});
  }
  // Another size replaces what the pool keeps; a list that is not the buffer's is not trusted.
  using List = std::vector<std::uint32_t>;
  std::vector<GradStats> small = stained(n, {1});
  std::vector<GradStats> large = stained(n + 1, {0, n});
  pool.give(std::move(small), List{1});
  pool.give(std::move(large), std::nullopt);
  EXPECT_EQ(pool.take(n).written.state, HistPool::Written::State::Clean);
  pool.give(stained(n + 1, {0, n}), List{static_cast<std::uint32_t>(n + 1)});
  const std::vector<GradStats> clean = pool.take_clean(n + 1);
  EXPECT_TRUE(std::all_of(clean.begin(), clean.end(), [](const GradStats& c) { return c == GradStats(); }));
}

// The pool keeps no more buffers than were ever out at once: buffers it did not hand out are
// freed once it holds that many.
TEST(HistPool, KeepsNoMoreThanWereOutAtOnce) {
  HistPool pool;
  const std::size_t n = 64;
  const std::size_t buffer_bytes = n * sizeof(GradStats);
  std::vector<std::vector<GradStats>> out;
  for (int k = 0; k < 3; ++k) out.push_back(pool.take(n).cells);
  for (std::vector<GradStats>& b : out) pool.give(std::move(b), std::nullopt);
  EXPECT_EQ(pool.kept_bytes(), 3 * buffer_bytes);
  EXPECT_EQ(pool.out(), 0u);
  // A buffer given back while none is out cannot be the pool's: the count would drift.
  EXPECT_THROW(pool.give(std::vector<GradStats>(n), std::nullopt), Panic);
  EXPECT_EQ(pool.kept_bytes(), 3 * buffer_bytes);
  // Empty buffers are not counted either way.
  EXPECT_TRUE(pool.take(0).cells.empty());
  pool.give({}, std::nullopt);
  EXPECT_EQ(pool.out(), 0u);
  // Taken and given one at a time, the same buffer serves every turn.
  for (int k = 0; k < 10; ++k) pool.give(pool.take(n).cells, std::nullopt);
  EXPECT_EQ(pool.kept_bytes(), 3 * buffer_bytes);
  // A buffer given back with a list that is not its own still comes back, and is counted so.
  HistPool listed;
  for (int k = 0; k < 10; ++k) {
    listed.give(listed.take(n).cells, std::vector<std::uint32_t>{static_cast<std::uint32_t>(n)});
  }
  EXPECT_EQ(listed.kept_bytes(), buffer_bytes);
}

// What a training's pool keeps after a tree does not grow with the number of trees, on every
// growth policy and gradient kind, and packed frontier nodes give the same trees.
TEST(HistTreeBuilder, PoolHoldsOneTreesWorthWhateverTheTrees) {
  const Problem p = make_problem(6000, std::vector<std::uint32_t>(10, 48), 0.1, 53);
  struct Case {
    const char* name;
    GrowPolicy policy;
    std::uint64_t depth;
    std::uint64_t leaves;
    bool quantized;
  };
  const Case cases[] = {
      {"depth-wise", GrowPolicy::Depthwise, 6, 0, false},
      {"loss-guided", GrowPolicy::Lossguide, 0, 63, false},
      {"quantized depth-wise", GrowPolicy::Depthwise, 6, 0, true},
      {"quantized loss-guided", GrowPolicy::Lossguide, 0, 63, true},
      {"symmetric", GrowPolicy::Symmetric, 6, 0, false},
  };
  for (const Case& c : cases) {
    for (const std::size_t threads : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", threads " << threads);
      config::TrainingParams params = params_for(c.policy, c.depth, c.leaves);
      if (c.quantized) params.use_quantized_grad = config::QuantizedGradOptions{16, true, false};
      HistPool pool;
      const auto kept_after = [&](int trees) {
        testing::pool_of(threads)->install([&] {
          HistTreeBuilder b(params, CPU_BACKEND, nullptr, 11);
          b.pool = &pool;
          for (int t = 0; t < trees; ++t) {
            ColumnSampler sampler(p.index.n_features, std::nullopt, 21 + t, 1.0, 1.0, 1.0);
            b.grow_tree(p.index, p.grads, p.rows, sampler, false);
          }
        });
        return pool.kept_bytes();
      };
      const std::size_t first = kept_after(3);
      EXPECT_GT(first, 0u);
      EXPECT_LE(kept_after(30), first);
    }
  }
}

// Every buffer a tree takes from the pool is back by the tree's end, on every growth path and
// layout: nodes at the depth limit kept for their rows, packed frontier nodes, nodes expanded
// ahead of their turn, quantized nodes and symmetric levels included.
TEST(HistTreeBuilder, PoolGetsEveryBufferBackAfterEachTree) {
  struct Shape {
    const char* name;
    Problem p;
    bool categorical;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"complete columns", make_problem(4000, std::vector<std::uint32_t>(8, 32), 0.0, 61), false});
  shapes.push_back({"columns with missing cells", make_problem(4000, std::vector<std::uint32_t>(8, 32), 0.1, 62), false});
  shapes.push_back({"categorical", make_problem(4000, std::vector<std::uint32_t>(8, 32), 0.1, 63, {1, 4}), true});
  {
    // CSR rows: few codes per row beside many bins, row-major codes only, so nodes list the
    // cells they set and waiting loss-guided nodes keep only those.
    std::vector<std::uint32_t> bins(40, 250);
    Problem p = make_problem(3000, bins, 0.95, 64);
    p.index = hist_testing::make_index(p.cells, bins, data::BinWidth::U16, data::ColumnLayout::Absent);
    p.index.feature_rows = data::FeatureRows::build(p.index);
    shapes.push_back({"CSR rows", std::move(p), false});
  }
  struct Growth {
    const char* name;
    GrowPolicy policy;
    std::uint64_t depth;
    std::uint64_t leaves;
    bool quantized;
    bool leaf_rows;
  };
  const Growth growths[] = {
      {"depth-wise", GrowPolicy::Depthwise, 6, 0, false, false},
      {"depth-wise, leaf rows", GrowPolicy::Depthwise, 6, 0, false, true},
      {"loss-guided", GrowPolicy::Lossguide, 0, 63, false, false},
      {"loss-guided, depth limit, leaf rows", GrowPolicy::Lossguide, 4, 63, false, true},
      {"quantized depth-wise, leaf rows", GrowPolicy::Depthwise, 6, 0, true, true},
      {"quantized loss-guided", GrowPolicy::Lossguide, 0, 63, true, false},
      {"symmetric", GrowPolicy::Symmetric, 6, 0, false, false},
      {"symmetric, leaf rows", GrowPolicy::Symmetric, 6, 0, false, true},
  };
  for (const Shape& shape : shapes) {
    const Problem& p = shape.p;
    for (const Growth& g : growths) {
      if (shape.categorical && g.policy == GrowPolicy::Symmetric) continue;
      config::TrainingParams params = params_for(g.policy, g.depth, g.leaves);
      if (g.quantized) params.use_quantized_grad = config::QuantizedGradOptions{16, true, false};
      for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(::testing::Message() << shape.name << ", " << g.name << ", threads " << threads);
        HistPool pool;
        testing::pool_of(threads)->install([&] {
          HistTreeBuilder b(params, CPU_BACKEND, nullptr, 11);
          b.pool = &pool;
          for (int t = 0; t < 2; ++t) {
            ColumnSampler sampler(p.index.n_features, std::nullopt, 21 + t, 1.0, 1.0, 1.0);
            const BuiltTree built = b.grow_tree(p.index, p.grads, p.rows, sampler, g.leaf_rows);
            EXPECT_GT(count_leaves(built.tree), 4u) << "tree " << t;
            EXPECT_EQ(pool.out(), 0u) << "tree " << t;
          }
        });
        EXPECT_GT(pool.kept_bytes(), 0u);
      }
    }
  }
}

// Feature blocks of about equal work start on even features; a node with no live bin is one
// block, whatever is asked.
TEST(HistTreeBuilder, FeatureBlocksShareLiveWork) {
  const std::vector<std::uint32_t> bins(8, 10);
  const Problem numeric = make_problem(50, bins, 0.0, 71);
  const Problem categorical = make_problem(50, bins, 0.0, 71, {2});
  std::vector<std::uint32_t> first_half(40);
  std::iota(first_half.begin(), first_half.end(), 0u);
  const std::vector<std::uint32_t> none;
  struct Case {
    const char* name;
    const Problem* p;
    const std::vector<std::uint32_t>* live;
    std::size_t blocks;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"every bin", &numeric, nullptr, 4, {0, 2, 4, 6, 8}},
      {"live bins of the first half", &numeric, &first_half, 2, {0, 2, 8}},
      {"one block asked", &numeric, nullptr, 1, {0, 8}},
      {"no live bin", &numeric, &none, 4, {0, 8}},
      // Feature 2's bins weigh kCategoricalBinWork numeric ones.
      {"a categorical feature", &categorical, nullptr, 2, {0, 2, 8}},
      {"no live bin, categorical", &categorical, &none, 4, {0, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feature_blocks(c.p->index, c.live, c.blocks), c.want) << c.name;
  }
}

// A tree restricted to a few features grows the same whether its histograms sum only those
// features or all of them, on the narrowed and the row-block (missing values) layouts.
TEST(HistTreeBuilder, NarrowedHistogramsGrowTheSameTree) {
  const std::vector<std::vector<std::uint32_t>> sets = {{3}, {1, 7}};
  for (const double missing : {0.0, 0.1}) {
    const Problem p = make_problem(30000, std::vector<std::uint32_t>(12, 40), missing, 5);
    for (const GrowPolicy policy : {GrowPolicy::Depthwise, GrowPolicy::Lossguide}) {
      const config::TrainingParams params = params_for(policy, 5, policy == GrowPolicy::Lossguide ? 20 : 0);
      for (const auto& set : sets) {
        for (const std::size_t threads : {1u, 8u}) {
          SCOPED_TRACE(::testing::Message() << "missing " << missing << ", policy " << int(policy)
                                            << ", features " << set.size() << ", threads " << threads);
          const auto grow_over = [&](bool narrow) {
            return testing::pool_of(threads)->install([&] {
              HistTreeBuilder b(params, CPU_BACKEND, nullptr, 11);
              if (narrow) b.hist_features = set;
              ColumnSampler sampler = ColumnSampler::over(set, 21);
              return b.grow_tree(p.index, p.grads, p.rows, sampler, true);
            });
          };
          const BuiltTree full = grow_over(false);
          const BuiltTree narrow = grow_over(true);
          builder_testing::expect_same_tree(full.tree, narrow.tree);
          EXPECT_GT(full.tree.nodes.size(), 8u);
        }
      }
    }
  }
}

TEST(HistTreeBuilder, GrowthLimits) {
  const Problem p = make_problem(4000, {16, 12, 6, 32}, 0.1, 29);
  struct Case {
    const char* name;
    GrowPolicy policy;
    std::uint64_t max_depth;
    std::uint64_t max_leaves;
    double gamma;
    std::size_t want_leaves;      // exact, or 0 to skip
    std::uint64_t want_max_depth;  // bound, or 0 for no bound
  };
  const Case cases[] = {
      {"lossguide one leaf", GrowPolicy::Lossguide, 6, 1, 0.0, 1, 0},
      {"lossguide two leaves", GrowPolicy::Lossguide, 6, 2, 0.0, 2, 1},
      {"lossguide depth 1", GrowPolicy::Lossguide, 1, 0, 0.0, 2, 1},
      {"lossguide unlimited depth", GrowPolicy::Lossguide, 0, 9, 0.0, 9, 0},
      {"lossguide unlimited leaves", GrowPolicy::Lossguide, 3, 0, 0.0, 0, 3},
      {"depthwise depth 1", GrowPolicy::Depthwise, 1, 0, 0.0, 2, 1},
      {"depthwise depth 3", GrowPolicy::Depthwise, 3, 0, 0.0, 0, 3},
      {"gamma above every gain", GrowPolicy::Depthwise, 6, 0, 1e12, 1, 0},
      {"symmetric depth 1", GrowPolicy::Symmetric, 1, 0, 0.0, 2, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::TrainingParams params = params_for(k.policy, k.max_depth, k.max_leaves);
    params.gamma = k.gamma;
    for (const std::size_t threads : {1, 8}) {
      for (const bool leaf_rows : {false, true}) {
        const BuiltTree built = grow(p, params, threads, leaf_rows);
        const RegTree& t = built.tree;
        if (k.want_leaves != 0) {
          EXPECT_EQ(count_leaves(t), k.want_leaves);
        }
        const auto depths = node_depths(t);
        const std::uint64_t deepest = *std::max_element(depths.begin(), depths.end());
        if (k.want_max_depth != 0) {
          EXPECT_LE(deepest, k.want_max_depth);
        }
        if (k.policy == GrowPolicy::Depthwise) {
          EXPECT_TRUE(std::is_sorted(depths.begin(), depths.end()));  // breadth-first ids
        }
        if (!leaf_rows) {
          EXPECT_TRUE(built.leaf_rows.empty());
        }
        if (leaf_rows) expect_consistent_leaves(p, built, params.lambda, 1e-4);
      }
    }
    if (k.want_leaves == 1) {
      // A single leaf takes the root's weight.
      const GradStats s = sum_rows(p.grads, p.rows);
      EXPECT_NEAR(grow(p, params).tree.nodes[0].leaf_value, -s.grad / (s.hess + 1.0), 1e-6);
    }
  }
}

TEST(HistTreeBuilder, UnlimitedDepthwiseAndEmptyRows) {
  const Problem p = make_problem(3000, {16, 12, 32}, 0.0, 31);
  config::TrainingParams params = params_for(GrowPolicy::Depthwise, 0);
  params.min_child_weight = 3.0;
  const BuiltTree deep = grow(p, params);
  const auto depths = node_depths(deep.tree);
  EXPECT_GT(*std::max_element(depths.begin(), depths.end()), 6u);
  expect_consistent_leaves(p, deep, params.lambda, 1e-4);

  for (const GrowPolicy policy : {GrowPolicy::Depthwise, GrowPolicy::Lossguide,
                                  GrowPolicy::Symmetric}) {
    const BuiltTree empty = grow(p, params_for(policy, 3, 0), 1, true, {}, false);
    ASSERT_EQ(empty.tree.nodes.size(), 1u);
    EXPECT_EQ(empty.tree.nodes[0].leaf_value, 0.0f);
  }
}

TEST(HistTreeBuilder, MonotoneAndInteractionConstraints) {
  const Problem p = make_problem(5000, {16, 12, 6, 32}, 0.0, 37);
  // The data rise in feature 0; a decreasing constraint must flatten that out.
  config::TrainingParams params = params_for(GrowPolicy::Lossguide, 0, 24);
  params.monotone_constraints = {config::Monotone::Decreasing};
  for (const GrowPolicy policy : {GrowPolicy::Depthwise, GrowPolicy::Lossguide,
                                  GrowPolicy::Symmetric}) {
    params.grow_policy = policy;
    params.max_leaves = policy == GrowPolicy::Lossguide ? 24 : 0;
    params.max_depth = policy == GrowPolicy::Lossguide ? 0 : 5;
    for (const std::size_t threads : {1, 8}) {  // 8: loss-guided speculation
      const RegTree t = grow(p, params, threads).tree;
      EXPECT_GT(t.nodes.size(), 5u);
      for (std::uint32_t r = 0; r < 200; ++r) {
        auto row = p.cells[r];
        float previous = std::numeric_limits<float>::infinity();
        for (std::uint32_t b = 0; b < 16; ++b) {
          row[0] = b;
          const float v = t.nodes[leaf_of(t, p.index, row)].leaf_value;
          EXPECT_LE(v, previous) << "row " << r << " bin " << b;
          previous = v;
        }
      }
    }
  }

  // Overlapping groups: every path's features lie inside one group. A root split on the
  // shared feature 0 allows 1 and 2; a later split on 2 (given a signal here) must rule
  // out 1 again.
  Problem q = p;
  for (std::size_t r = 0; r < q.grads.size(); ++r) {
    if (q.cells[r][2]) q.grads[r].grad += *q.cells[r][2] < 3 ? 0.8f : -0.8f;
  }
  const std::vector<std::vector<std::uint32_t>> groups = {{0, 1}, {0, 2}, {3}};
  params = params_for(GrowPolicy::Depthwise, 6);
  params.interaction_constraints = groups;
  for (const GrowPolicy policy : {GrowPolicy::Depthwise, GrowPolicy::Symmetric}) {
    params.grow_policy = policy;
    const RegTree t = grow(q, params).tree;
    EXPECT_GT(t.nodes.size(), 7u);
    std::vector<std::set<std::uint32_t>> path(t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      if (t.nodes[i].is_leaf()) continue;
      std::set<std::uint32_t> below = path[i];
      below.insert(t.nodes[i].split_feature);
      const bool inside = std::any_of(groups.begin(), groups.end(), [&](const auto& g) {
        return std::includes(g.begin(), g.end(), below.begin(), below.end());
      });
      EXPECT_TRUE(inside) << "node " << i;
      path[static_cast<std::size_t>(t.nodes[i].left)] = below;
      path[static_cast<std::size_t>(t.nodes[i].right)] = below;
    }
  }
}

TEST(HistTreeBuilder, SymmetricLevelsShareOneSplit) {
  for (const double missing : {0.0, 0.2}) {
    const Problem p = make_problem(4000, {16, 12, 6, 32}, missing, 41);
    for (const std::uint64_t depth : {1u, 4u}) {
      const RegTree t = grow(p, params_for(GrowPolicy::Symmetric, depth)).tree;
      EXPECT_LE(count_leaves(t), std::size_t{1} << depth);
      const auto depths = node_depths(t);
      for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        for (std::size_t j = i + 1; j < t.nodes.size(); ++j) {
          const Node& a = t.nodes[i];
          const Node& b = t.nodes[j];
          if (a.is_leaf() || b.is_leaf() || depths[i] != depths[j]) continue;
          EXPECT_EQ(a.split_feature, b.split_feature);
          EXPECT_EQ(a.split_cond, b.split_cond);
          EXPECT_EQ(a.default_left, b.default_left);
        }
        if (missing == 0.0 && !t.nodes[i].is_leaf()) {
          EXPECT_FALSE(t.nodes[i].default_left);
        }
      }
    }
  }
}

TEST(HistTreeBuilder, QuantizedLeafRenewal) {
  const Problem p = make_problem(6000, {16, 12, 6, 32}, 0.1, 43);
  config::TrainingParams params = params_for(GrowPolicy::Depthwise, 4);
  params.use_quantized_grad = config::QuantizedGradOptions{8, true, true};
  for (const bool leaf_rows : {true, false}) {
    const BuiltTree built = grow(p, params, 1, leaf_rows);
    EXPECT_EQ(built.leaf_rows.empty(), !leaf_rows);
    if (!leaf_rows) continue;
    for (const LeafRows& leaf : built.leaf_rows) {
      const GradStats s = sum_rows(p.grads, leaf.rows);
      const float want = s.hess < 1.0 ? 0.0f : static_cast<float>(-s.grad / (1.0 + s.hess));
      EXPECT_EQ(built.tree.nodes[leaf.node].leaf_value, want);
    }
  }
}

TEST(HistTreeBuilder, PathSmoothedLeaves) {
  const Problem p = make_problem(3000, {16, 12}, 0.0, 47);
  const GradStats s = sum_rows(p.grads, p.rows);
  const double w0 = -s.grad / (s.hess + 1.0);
  config::TrainingParams params = params_for(GrowPolicy::Depthwise, 3);
  params.path_smooth = 1e12;  // every weight collapses onto its parent's, then the root's
  const RegTree t = grow(p, params).tree;
  for (const Node& n : t.nodes) {
    if (n.is_leaf()) {
      EXPECT_NEAR(n.leaf_value, w0, 1e-6);
    }
  }
  params.gamma = 1e12;
  const RegTree lone = grow(p, params).tree;
  ASSERT_EQ(lone.nodes.size(), 1u);
  EXPECT_EQ(lone.nodes[0].leaf_value, static_cast<float>(w0));
}

}  // namespace
}  // namespace tervane::tree::builder::hist_tree
