// The budget grower on a 1,000,000 x 32 dense index with 256 uniform bins per feature (u16
// codes, complete feature-major columns), noisy regression and binary-classification
// gradients at margin 0, 1 and 8 threads. Every tree is grown with a stop threshold that is
// never reached, so every new leaf's rows are costed (squared error against margin 0).
//
//   BM_Grow        one whole tree: time per tree; nodes and leaves per tree.
//   BM_Shares      the phases of the tree BM_Grow grows, replayed node by node on the rows
//                  each node held: node histograms, split search over all features, and the
//                  children's cost updates; their shares of the whole tree's time, the rest
//                  being per-node fixed costs (partition, leaf values, frontier). Also
//                  hist_ns_per_cell (histogram time / node rows x features over the nodes)
//                  and share_small_nodes (the share of the tree's time that histograms and
//                  searches of nodes below 4096 rows take: they run on the calling thread).
//   BM_RootHist    the root's histogram alone: ns_per_cell, to hold against bench_hist's
//                  float histogram (BM_Float/0/1) run in the same session.
// Run: bench_budget --benchmark_filter=... (each case warms up once before timing).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "tree/builder/budget_grow.h"
#include "tree/builder/budget_histogram.h"

namespace {

using tervane::bench::pool_of;
using tervane::GradPair;
using tervane::data::GHistIndex;
namespace budget = tervane::tree::builder::budget;

constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kFeatures = 32;
constexpr std::uint32_t kBins = 256;

struct Data {
  GHistIndex index;
  std::vector<float> target;               // regression target
  std::vector<GradPair> grads[2];          // 0 regression, 1 binary
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937_64 gen(42);
    auto& idx = out.index;
    idx.n_rows = kRows;
    idx.n_features = kFeatures;
    idx.dense = true;
    idx.cuts.n_features = kFeatures;
    for (std::uint64_t f = 0; f <= kFeatures; ++f) {
      idx.cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(f * kBins));
    }
    idx.cuts.cut_values.resize(kFeatures * kBins);
    for (std::size_t i = 0; i < idx.cuts.cut_values.size(); ++i) {
      idx.cuts.cut_values[i] = float(i % kBins + 1);
    }
    idx.cuts.feature_types.assign(kFeatures, 0);
    tervane::data::UninitVector<std::uint16_t> rows(kRows * kFeatures), cols(kRows * kFeatures);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    out.target.resize(kRows);
    for (auto& g : out.grads) g.resize(kRows);
    for (std::uint64_t r = 0; r < kRows; ++r) {
      float x[kFeatures];
      for (std::uint64_t f = 0; f < kFeatures; ++f) {
        const auto local = static_cast<std::uint16_t>(gen() % kBins);
        x[f] = float(local) / kBins;
        const auto code = static_cast<std::uint16_t>(f * kBins + local);
        rows[r * kFeatures + f] = code;
        cols[f * kRows + r] = code;
      }
      const float signal = std::sin(6.0f * x[0]) + (x[1] > 0.5f ? 0.5f : 0.0f) + x[2] * x[3] +
                           0.3f * std::cos(8.0f * x[4]) + 0.2f * x[5];
      const float y = signal + 0.5f * normal(gen);
      out.target[r] = y;
      out.grads[0][r] = {-y, 1.0f};
      const float p = 1.0f / (1.0f + std::exp(-2.0f * (signal - 0.6f)));
      const float label = unit(gen) < p ? 1.0f : 0.0f;
      out.grads[1][r] = {0.5f - label, 0.25f};
    }
    idx.row_bins.codes = std::move(rows);
    idx.column_bins.layout = tervane::data::ColumnLayout::Dense;
    idx.column_bins.codes.codes = std::move(cols);
    idx.row_offsets.resize(kRows + 1);
    for (std::uint64_t r = 0; r <= kRows; ++r) idx.row_offsets[r] = r * kFeatures;
    return out;
  }();
  return d;
}

budget::GrowSettings settings_for(const Data& d, int kind) {
  budget::GrowSettings s;
  s.learning_rate = 0.3f;
  s.stop_threshold = 1e300;
  const std::vector<GradPair>* grads = &d.grads[kind];
  s.decrement = [grads](std::uint32_t row, float value) {
    const double g = (*grads)[row].grad, h = (*grads)[row].hess;
    return -(g * value + 0.5 * h * value * value);
  };
  return s;
}

void BM_Grow(benchmark::State& state) {
  const Data& d = data();
  const int kind = static_cast<int>(state.range(0));
  const budget::GrowSettings settings = settings_for(d, kind);
  std::uint64_t nodes = 0, leaves = 0;
  pool_of(static_cast<std::size_t>(state.range(1))).install([&] {
    benchmark::DoNotOptimize(budget::grow(d.index, d.grads[kind], settings));  // warm-up
    for (auto _ : state) {
      const budget::GrownTree t = budget::grow(d.index, d.grads[kind], settings);
      nodes = t.tree.num_nodes();
      leaves = t.leaves.size();
      benchmark::DoNotOptimize(t.rows.data());
    }
  });
  state.counters["nodes"] = double(nodes);
  state.counters["leaves"] = double(leaves);
}

// A node of the grown tree with the rows it held when it was split (ascending, as the grower
// keeps them).
struct ReplayNode {
  std::vector<std::uint32_t> rows;
  budget::FoldStats totals;
  std::uint64_t depth = 0;
  bool split = false;
  bool searched = false;  // the grower built its histogram and searched it
};

std::vector<ReplayNode> replay_nodes(const budget::GrownTree& t,
                                     const std::vector<GradPair>& grads) {
  const std::uint64_t n = t.tree.num_nodes();
  std::vector<std::uint64_t> start(n), end(n), depth(n, 0);
  for (const auto& leaf : t.leaves) {
    start[leaf.node] = leaf.start;
    end[leaf.node] = leaf.end;
  }
  for (std::uint64_t i = n; i-- > 0;) {
    const auto& x = t.tree.nodes[i];
    if (x.is_leaf()) continue;
    start[i] = start[x.left];
    end[i] = end[x.right];
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& x = t.tree.nodes[i];
    if (!x.is_leaf()) depth[x.left] = depth[x.right] = depth[i] + 1;
  }
  std::vector<ReplayNode> out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    ReplayNode& node = out[i];
    node.rows.assign(t.rows.begin() + start[i], t.rows.begin() + end[i]);
    std::sort(node.rows.begin(), node.rows.end());
    for (const std::uint32_t r : node.rows) node.totals.add(r % budget::kFolds, grads[r]);
    node.depth = depth[i];
    node.split = !t.tree.nodes[i].is_leaf();
  }
  // The grower's pops, simulated with the replay's keys, until the last split: the leaves
  // popped on the way were searched, the rest were still waiting when growth stopped.
  std::uint64_t splits_left = 0;
  for (const ReplayNode& node : out) splits_left += node.split;
  const auto key = [&](std::uint64_t i) {
    return budget::node_score(out[i].totals.sum_grad(), out[i].totals.sum_hess());
  };
  const auto lower = [&](std::uint64_t a, std::uint64_t b) {
    const double ka = key(a), kb = key(b);
    return ka < kb || (ka == kb && a > b);
  };
  std::vector<std::uint64_t> heap = {0};
  while (splits_left > 0 && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), lower);
    const std::uint64_t i = heap.back();
    heap.pop_back();
    out[i].searched = i == 0 || std::all_of(out[i].totals.count.begin(), out[i].totals.count.end(),
                                            [](std::uint32_t c) { return c >= 2; });
    if (!out[i].split) continue;
    --splits_left;
    for (const std::int32_t child : {t.tree.nodes[i].left, t.tree.nodes[i].right}) {
      heap.push_back(static_cast<std::uint64_t>(child));
      std::push_heap(heap.begin(), heap.end(), lower);
    }
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Shares(benchmark::State& state) {
  const Data& d = data();
  const int kind = static_cast<int>(state.range(0));
  const std::size_t threads = static_cast<std::size_t>(state.range(1));
  const std::vector<GradPair>& grads = d.grads[kind];
  const budget::GrowSettings settings = settings_for(d, kind);
  pool_of(threads).install([&] {
    const budget::GrownTree t = budget::grow(d.index, grads, settings);
    const std::vector<ReplayNode> nodes = replay_nodes(t, grads);
    budget::NodeHistogram hist(d.index);
    const bool pool2 = tervane::parallel::current_num_threads() >= 2;
    double whole = 0, hist_s = 0, search_s = 0, cost_s = 0, small_s = 0, cells = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(budget::grow(d.index, grads, settings));
      whole += seconds_since(t0);
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        const ReplayNode& node = nodes[i];
        if (!node.searched) continue;
        const bool parallel = node.rows.size() >= budget::kParallelRows && pool2;
        const auto node_start = std::chrono::steady_clock::now();
        t0 = node_start;
        hist.build(d.index, node.rows, grads);
        hist_s += seconds_since(t0);
        cells += double(node.rows.size()) * kFeatures;
        const double score = budget::node_score(node.totals.sum_grad(), node.totals.sum_hess());
        const budget::NodeCtx ctx{settings, node.depth, node.rows.size(), score, node.totals,
                                  i == 0};
        t0 = std::chrono::steady_clock::now();
        // As the grower searches: in parallel, or serially with the best score so far to beat.
        const auto search = [&](std::size_t f, double beat) {
          const auto feature = static_cast<std::uint32_t>(f);
          return budget::find_split(d.index, hist.bins(), ctx, feature, hist.filled(feature), beat);
        };
        if (parallel) {
          benchmark::DoNotOptimize(tervane::parallel::parallel_map(
              kFeatures, [&](std::size_t f) { return search(f, -INFINITY); }));
        } else {
          double beat = -INFINITY;
          for (std::size_t f = 0; f < kFeatures; ++f) {
            const auto c = search(f, beat);
            if (c) beat = c->score;
          }
        }
        search_s += seconds_since(t0);
        if (node.rows.size() < budget::kParallelRows) small_s += seconds_since(node_start);
      }
      // Cost updates: every child's rows, in chunks, in parallel for large children.
      t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 1; i < nodes.size(); ++i) {
        const std::vector<std::uint32_t>& rows = nodes[i].rows;
        const std::size_t step = budget::kDecrementChunk;
        const std::size_t n_chunks = (rows.size() + step - 1) / step;
        const auto chunk = [&](std::size_t k) {
          const std::size_t lo = k * step;
          const std::size_t len = std::min(step, rows.size() - lo);
          return budget::update_decrement(std::span<const std::uint32_t>(rows).subspan(lo, len),
                                          settings.decrement, 0.1f);
        };
        if (rows.size() >= budget::kParallelRows && pool2) {
          benchmark::DoNotOptimize(tervane::parallel::parallel_map(n_chunks, chunk));
        } else {
          for (std::size_t k = 0; k < n_chunks; ++k) benchmark::DoNotOptimize(chunk(k));
        }
      }
      cost_s += seconds_since(t0);
    }
    state.counters["nodes"] = double(t.tree.num_nodes());
    state.counters["tree_ms"] = 1e3 * whole / double(state.iterations());
    state.counters["share_hist"] = hist_s / whole;
    state.counters["share_search"] = search_s / whole;
    state.counters["share_cost"] = cost_s / whole;
    state.counters["share_fixed"] = 1.0 - (hist_s + search_s + cost_s) / whole;
    state.counters["hist_ns_per_cell"] = 1e9 * hist_s / cells;
    state.counters["share_small_nodes"] = small_s / whole;
  });
}

void BM_RootHist(benchmark::State& state) {
  const Data& d = data();
  std::vector<std::uint32_t> rows(kRows);
  std::iota(rows.begin(), rows.end(), 0u);
  budget::NodeHistogram hist(d.index);
  pool_of(static_cast<std::size_t>(state.range(0))).install([&] {
    hist.build(d.index, rows, d.grads[0]);  // warm-up
    for (auto _ : state) {
      hist.build(d.index, rows, d.grads[0]);
      benchmark::DoNotOptimize(hist.bins().data());
    }
  });
  state.counters["ns_per_cell"] =
      benchmark::Counter(double(kRows) * kFeatures * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Args: (0 regression | 1 binary, threads).
BENCHMARK(BM_Grow)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->UseRealTime()
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shares)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RootHist)
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
