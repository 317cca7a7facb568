// Split search kernels and row partitioning.
// - NumericScan: one feature's threshold scan over 256 (or 1024) bins of a node histogram with
//   missing rows, through the dispatcher (fast path) and through the exact batched scan.
// - CategoricalSweep: one categorical feature with 100 or 15,000 categories, all of them or a
//   quarter holding rows (the rest empty, as in a deep node of a high-cardinality feature).
// - PartitionRows: 1,000,000 rows of a dense 4-feature index (16-bit complete columns), a
//   numeric and a categorical split, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "parallel/thread_pool.h"
#include "tree/builder/categorical.h"
#include "tree/builder/numeric_scan.h"
#include "tree/builder/partition.h"
#include "tree/gain.h"

namespace {

using namespace tervane;
using tree::GradStats;

// The node's per-bin gradient statistics, and their total, which also includes missing rows that
// fall in no bin.
struct Node {
  std::vector<GradStats> bins;
  GradStats sum;
};

// Each bin gets about N(400, 40) rows, with grad = rows × (0.1·noise + trend) and hess = rows ×
// 0.25. The trend is −0.2 in the first third of the bins and +0.1 after. For example, 400 rows
// with zero noise in the first third give grad −80 and hess 100.
Node make_node(std::size_t n_bins, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d;
  Node node;
  node.bins.resize(n_bins);
  for (std::size_t i = 0; i < n_bins; ++i) {
    // About 400 rows per bin with a trend, as in a node of 100k rows.
    const double rows = 400.0 + 40.0 * d(rng);
    node.bins[i] = GradStats(rows * (0.1 * d(rng) + (i < n_bins / 3 ? -0.2 : 0.1)), rows * 0.25);
    node.sum += node.bins[i];
  }
  // The missing rows are added only to the total, so the total minus the sum of the bins is
  // exactly (−50, 100).
  node.sum += GradStats(-50.0, 100.0);  // missing rows
  return node;
}

tree::SplitScorer scorer_for(const GradStats& sum) {
  const tree::SplitConstants c{1.0, 0.0, 0.0, 1.0};
  return tree::SplitScorer{c, {}, tree::parent_gain(c, {}, sum), 0};
}

void BM_NumericScan(benchmark::State& state) {
  // range(0) picks the dispatcher path (1) or the batched scan (0); range(1) is the bin count.
  const bool fast = state.range(0) != 0;
  const Node node = make_node(static_cast<std::size_t>(state.range(1)), 1);
  const tree::builder::NumericInput in{node.bins, scorer_for(node.sum), 0, node.sum, false};
  // The scratch lease is created once, outside the timed loop, and reused by every fast-path scan.
  tree::builder::ScanScratchLease lease;
  for (auto _ : state) {
    const auto r = fast ? in.scan(lease.first())
                        : tree::builder::scan_batched(node.bins, 0, false, in.scorer,
                                                      node.sum.grad, node.sum.hess);
    benchmark::DoNotOptimize(r);
  }
  // Counts bins scanned, so the reported rate is bins per second.
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
// The product gives four cases: fast and batched, each at 256 and 1024 bins.
BENCHMARK(BM_NumericScan)->ArgNames({"fast", "bins"})->ArgsProduct({{1, 0}, {256, 1024}});

void BM_CategoricalSweep(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto live_percent = static_cast<std::uint32_t>(state.range(1));
  // make_node supplies one bin per category. Below, each bin is kept with probability live_percent
  // / 100 and otherwise left empty; for example, 25 keeps about a quarter.
  Node node = make_node(n, 2);
  std::mt19937_64 rng(3);
  std::vector<tree::builder::CategoryEntry> entries;
  // The total is reset to the missing rows alone and then rebuilt from the kept bins, so it
  // matches the entries the sweep sees.
  node.sum = GradStats(-50.0, 100.0);
  for (std::uint32_t c = 0; c < n; ++c) {
    const GradStats bin = rng() % 100 < live_percent ? node.bins[c] : GradStats();
    entries.push_back({c, bin});
    node.sum += bin;
  }
  const tree::SplitScorer s = scorer_for(node.sum);
  for (auto _ : state) {
    tree::BestSplit best;
    tree::builder::sweep_categorical(best, entries, s, 0, nullptr, node.sum.grad, node.sum.hess);
    benchmark::DoNotOptimize(best);
  }
  // Counts categories swept per iteration.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CategoricalSweep)
    ->ArgNames({"categories", "live_percent"})
    ->ArgsProduct({{100, 15000}, {100, 25}});

struct PartitionData {
  data::DMatrix matrix;
  data::GHistIndex index;
  std::vector<std::uint32_t> rows;
};

const PartitionData& partition_data() {
  static const std::unique_ptr<PartitionData> data = [] {
    // 1,000,000 rows × 4 features. Features 0–2 hold uniform values in [0, 1); feature 3 holds
    // integer codes 0–19 stored as float.
    constexpr std::uint64_t kRows = 1000000;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> values(kRows * 4);
    for (std::uint64_t i = 0; i < values.size(); ++i) {
      values[i] = (i % 4 == 3) ? static_cast<float>(rng() % 20) : u(rng);
    }
    data::HistCuts cuts;
    cuts.n_features = 4;
    // Type 1 marks feature 3, the integer-coded column, as categorical. cut_ptrs ends up as prefix
    // offsets 0, 256, 512, 768, 788.
    cuts.feature_types = {0, 0, 0, 1};
    cuts.cut_ptrs = {0};
    for (int f = 0; f < 4; ++f) {
      const int n = f == 3 ? 20 : 256;
      for (int i = 0; i < n; ++i) {
        // Numeric cuts are (i + 1) / 256, from 1/256 up to 1; categorical cuts are the codes 0 to
        // 19.
        cuts.cut_values.push_back(f == 3 ? static_cast<float>(i) : static_cast<float>(i + 1) / n);
      }
      cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
    }
    // The matrix is moved into the heap object first, and the index is then built from that stored
    // copy.
    auto out = std::make_unique<PartitionData>(PartitionData{
        data::DMatrix::from_dense_vec(std::move(values), kRows, 4), {}, {}});
    out->index = data::GHistIndex::from_dmatrix(out->matrix, std::move(cuts));
    out->rows.resize(kRows);
    // Row ids 0 to 999,999: the whole dataset as one node.
    std::iota(out->rows.begin(), out->rows.end(), 0u);
    return out;
  }();
  return *data;
}

void BM_PartitionRows(benchmark::State& state) {
  const PartitionData& d = partition_data();
  const bool categorical = state.range(0) != 0;
  // The pool is built once per benchmark run, outside the timed loop, with range(1) threads.
  auto pool = parallel::ThreadPool::build(static_cast<std::size_t>(state.range(1)));
  // The categorical case splits feature 3 on a set of codes; the numeric case splits feature 1 by
  // bin.
  const tree::Condition cond = categorical ? tree::Condition(tree::condition::Categories{{1, 4, 7, 12}})
                                           : tree::Condition(tree::condition::Bin{300});
  const std::uint32_t feature = categorical ? 3 : 1;
  for (auto _ : state) {
    auto p = pool->install([&] {
      // d is a const reference, so every iteration partitions the same unchanged rows and index.
      return tree::builder::partition::partition_rows(d.index, d.rows, cond, feature, true);
    });
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.rows.size()));
}
BENCHMARK(BM_PartitionRows)
    ->ArgNames({"categorical", "threads"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
