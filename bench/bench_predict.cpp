// Batch prediction of a 100-tree depth-6 forest over 1,000,000 x 32 float32 rows, read in
// place from a dense row-major array, at 1 and 8 threads. The forest is built from random
// splits with thresholds drawn from the data (every tree full to depth 6), once as ordinary
// trees and once as symmetric trees (one split per level, table walks).
//
// Data: TERVANE_PREDICT_DATA names a raw float32 file (row-major, NaN for a missing cell)
// of TERVANE_PREDICT_COLS columns (default 32); without it the data is generated here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/cpp/tree_testing.h"
#include "data/rows.h"
#include "model/model.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "raw_input.h"
#include "rng.h"

namespace {

using tervane::bench::pool_of;
using tervane::model::BoostedModel;
using tervane::model::Iterations;

constexpr std::uint64_t kTrees = 100;
constexpr std::uint32_t kDepth = 6;

using Input = tervane::bench::RawInput;

const Input& input() {
  static const Input in = tervane::bench::read_or_generate("TERVANE_PREDICT_DATA", "TERVANE_PREDICT_COLS", 1000000);
  return in;
}

const BoostedModel& forest(bool symmetric) {
  static std::unique_ptr<BoostedModel> models[2];
  std::unique_ptr<BoostedModel>& m = models[symmetric ? 1 : 0];
  if (!m) {
    const Input& in = input();
    tervane::Rng rng(symmetric ? 7 : 3);
    tervane::testing::RandomTreeOptions o;
    o.depth = kDepth;
    o.symmetric = symmetric;
    std::vector<tervane::tree::RegTree> trees;
    for (std::uint64_t t = 0; t < kTrees; ++t) trees.push_back(tervane::testing::random_tree(rng, in.values, in.cols, o));
    m = std::make_unique<BoostedModel>(tervane::testing::model_of(std::move(trees), in.cols));
    m->validate_structure();
    m->compact_forest();  // built once per model, outside the timing
  }
  return *m;
}

void run(benchmark::State& state, bool symmetric) {
  const Input& in = input();
  const BoostedModel& m = forest(symmetric);
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  const auto rows = tervane::data::Rows::dense(in.values, in.cols);
  for (auto _ : state) {
    pool_of(threads).install([&] { benchmark::DoNotOptimize(m.margins_of(rows, Iterations::all())); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.rows));
}

void BM_PredictDepth6(benchmark::State& state) { run(state, false); }
void BM_PredictSymmetricDepth6(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_PredictDepth6)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PredictSymmetricDepth6)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
