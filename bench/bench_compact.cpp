// Compact-model prediction against the model's own batch prediction: a 1,000-tree depth-6
// forest of random splits (thresholds drawn from the data, every tree full) over 32
// features, predicting 100,000 dense rows at 1 and 8 threads; plus the encoding time.
// The counter ns_per_row_tree is the wall time per row and tree. TERVANE_COMPACT_MODEL
// names a native binary model of 32 features to use instead of the random forest.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/tree_testing.h"
#include "data/dmatrix.h"
#include "model/compact/decode.h"
#include "model/compact/encode.h"
#include "model/model.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "rng.h"

namespace {

using tervane::bench::pool_of;
using tervane::model::BoostedModel;
using tervane::model::compact::CompactModel;

// Fixed sizes of the forest and the input: 1,000 trees of depth 6 over 100,000 rows of 32 columns.
constexpr std::uint64_t kTrees = 1000;
constexpr std::uint32_t kDepth = 6;
constexpr std::uint64_t kRows = 100000;
constexpr std::uint64_t kCols = 32;

// Shared state of all three benchmarks: the dense rows, the boosted model and its compact
// encoding, built together once.
struct Fixture {
  tervane::data::DMatrix data;
  std::unique_ptr<BoostedModel> model;
  std::unique_ptr<CompactModel> compact;
};

const Fixture& fixture() {
  // Built on the first fixture() call, which each benchmark makes before its timed loop, so data
  // generation and encoding are never timed.
  static const Fixture f = [] {
    tervane::Rng rng(2024);
    std::vector<float> values(kRows * kCols);
    for (float& v : values) v = static_cast<float>(rng.normal_pair().first);
    tervane::testing::RandomTreeOptions o;
    o.depth = kDepth;
    std::vector<tervane::tree::RegTree> trees;
    // Each random tree is given the value array, so its split thresholds are drawn from the rows
    // it will later predict.
    for (std::uint64_t t = 0; t < kTrees; ++t) trees.push_back(tervane::testing::random_tree(rng, values, kCols, o));
    auto model = std::make_unique<BoostedModel>(tervane::testing::model_of(std::move(trees), kCols));
    // When a model file is named, it replaces the random forest but the random 32-column rows are
    // kept, so that model must take 32 features.
    if (const char* path = std::getenv("TERVANE_COMPACT_MODEL")) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      model = std::make_unique<BoostedModel>(BoostedModel::decode(bytes));
    }
    model->compact_forest();
    // The compact encoding is made once here, so BM_CompactPredict times prediction alone.
    auto compact = std::make_unique<CompactModel>(model->to_compact());
    return Fixture{tervane::data::DMatrix::from_dense_vec(std::move(values), kRows, kCols), std::move(model),
                   std::move(compact)};
  }();
  return f;
}

template <class Predict>
void run(benchmark::State& state, Predict&& predict) {
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) pool_of(threads).install([&] { benchmark::DoNotOptimize(predict()); });
  // A rate counter divides its value by elapsed seconds and kInvert flips it, giving seconds /
  // (iterations x rows x trees x 1e-9): 0.5 s for one pass of 100,000 rows over 1,000 trees reads
  // 5 ns.
  state.counters["ns_per_row_tree"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRows * fixture().compact->num_trees()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CompactPredict(benchmark::State& state) {
  const Fixture& f = fixture();
  run(state, [&] { return f.compact->predict_margin(f.data); });
}

void BM_ModelPredict(benchmark::State& state) {
  const Fixture& f = fixture();
  // The same rows through the model's own batch margins over all iterations, as the baseline for
  // the compact path.
  run(state, [&] { return f.model->margins_of(tervane::data::Rows::matrix(f.data), tervane::model::Iterations::all()); });
}

void BM_ToCompact(benchmark::State& state) {
  const Fixture& f = fixture();
  // Re-encodes on every iteration; the bytes counter reports the size of the encoding built in the
  // fixture.
  for (auto _ : state) benchmark::DoNotOptimize(f.model->to_compact());
  state.counters["bytes"] = static_cast<double>(f.compact->size_bytes());
}

// Thread count is the only argument; real time is used because the work runs on pool threads.
BENCHMARK(BM_CompactPredict)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelPredict)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
