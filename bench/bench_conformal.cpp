// Conformal prediction on 1,000,000 x 32 float32 rows with a 100-tree depth-6 forest: the
// conformal quantile of 1,000,000 scores at alpha 0.1 (distinct scores, and all equal as a
// constant model gives), and split-conformal calibration and intervals against the plain
// prediction they make, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "../tests/cpp/tree_testing.h"
#include "conformal/quantile.h"
#include "conformal/split_conformal.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "rng.h"

namespace {

using tervane::bench::pool_of;
using tervane::data::DMatrix;
using tervane::model::BoostedModel;

// A million rows serve as both the score count for the quantile and the row count of the
// prediction matrix.
constexpr std::size_t kRows = 1000000;
constexpr std::uint64_t kCols = 32;

// Both score sets are built once on first use: the distinct set holds absolute values of normal
// draws, the tie set holds a million copies of 0.5.
const std::vector<double>& scores(bool ties) {
  static const std::vector<double> distinct = [] {
    tervane::Rng rng(28);
    std::vector<double> s(kRows);
    for (double& v : s) v = std::fabs(rng.normal_pair().first);
    return s;
  }();
  static const std::vector<double> equal(kRows, 0.5);
  return ties ? equal : distinct;
}

// Shared inputs of the prediction benchmarks, built together once and shared through shared_ptr,
// since calibrate takes the model that way.
struct Setup {
  std::shared_ptr<const BoostedModel> model;
  std::shared_ptr<const BoostedModel> stump;  // one depth-1 tree: prediction nearly free
  DMatrix data;
};

const Setup& setup() {
  static const Setup s = [] {
    // One generator feeds values, forest, stump and labels in that order, so changing any earlier
    // draw changes everything drawn after it.
    tervane::Rng rng(2024);
    std::vector<float> x(kRows * kCols);
    for (float& v : x) v = static_cast<float>(rng.normal_pair().first);
    tervane::testing::RandomTreeOptions o;
    o.depth = 6;
    std::vector<tervane::tree::RegTree> trees;
    for (int t = 0; t < 100; ++t) trees.push_back(tervane::testing::random_tree(rng, x, kCols, o));
    auto m = std::make_shared<BoostedModel>(tervane::testing::model_of(std::move(trees), kCols));
    m->compact_forest();
    // The stump reuses the options with depth lowered to 1 and draws its split from the same rows.
    o.depth = 1;
    std::vector<tervane::tree::RegTree> one;
    one.push_back(tervane::testing::random_tree(rng, x, kCols, o));
    auto stump = std::make_shared<BoostedModel>(tervane::testing::model_of(std::move(one), kCols));
    stump->compact_forest();
    std::vector<float> y(kRows);
    for (float& v : y) v = static_cast<float>(2.0 * rng.normal_pair().first);
    // Labels are twice a normal draw with one label column; calibration and intervals both run on
    // these same labelled rows.
    DMatrix d = DMatrix::from_dense_vec(std::move(x), kRows, kCols).with_label_matrix(y, 1);
    return Setup{std::move(m), std::move(stump), std::move(d)};
  }();
  return s;
}

void BM_ConformalQuantile(benchmark::State& state) {
  // The first argument picks distinct or tied scores, the second the thread count.
  const std::vector<double>& source = scores(state.range(0) != 0);
  tervane::parallel::ThreadPool& p = pool_of(static_cast<std::size_t>(state.range(1)));
  std::vector<double> work(source.size());
  for (auto _ : state) {
    // The copy back from source runs with timing paused, so every call gets the same input
    // whatever the previous call left in work.
    state.PauseTiming();
    work = source;
    state.ResumeTiming();
    p.install([&] { benchmark::DoNotOptimize(tervane::conformal::conformal_quantile(work, 0.1)); });
  }
  // Items are scores, one million per iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// What each split-conformal call predicts, for reference.
void BM_Predict(benchmark::State& state) {
  const Setup& s = setup();
  tervane::parallel::ThreadPool& p = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The forest's plain prediction, as the baseline for what calibrate and predict_interval each
    // spend beyond it.
    p.install([&] { benchmark::DoNotOptimize(s.model->predict(s.data, tervane::model::Iterations::best())); });
  }
}

void BM_SplitCalibrate(benchmark::State& state) {
  const Setup& s = setup();
  tervane::parallel::ThreadPool& p = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    p.install([&] { benchmark::DoNotOptimize(tervane::conformal::SplitConformal::calibrate(s.model, s.data, 0.1)); });
  }
}

void BM_SplitPredictInterval(benchmark::State& state) {
  const Setup& s = setup();
  tervane::parallel::ThreadPool& p = pool_of(static_cast<std::size_t>(state.range(0)));
  // Calibration runs once outside the loop, on the same pool, so only predict_interval is timed.
  const auto sc = p.install([&] { return tervane::conformal::SplitConformal::calibrate(s.model, s.data, 0.1); });
  for (auto _ : state) {
    p.install([&] { benchmark::DoNotOptimize(sc.predict_interval(s.data)); });
  }
}

// Calibration and intervals over a stump against the two predictions they make: what the
// conformal steps add beyond prediction, measured apart from a costly forest.
void BM_StumpSplitBoth(benchmark::State& state) {
  const Setup& s = setup();
  tervane::parallel::ThreadPool& p = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    p.install([&] {
      // Calibrating and predicting intervals over the stump; the time beyond BM_StumpPredictTwice
      // is the conformal work itself.
      const auto sc = tervane::conformal::SplitConformal::calibrate(s.stump, s.data, 0.1);
      benchmark::DoNotOptimize(sc.predict_interval(s.data));
    });
  }
}

void BM_StumpPredictTwice(benchmark::State& state) {
  const Setup& s = setup();
  tervane::parallel::ThreadPool& p = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    p.install([&] {
      benchmark::DoNotOptimize(s.stump->predict(s.data, tervane::model::Iterations::best()));
      benchmark::DoNotOptimize(s.stump->predict(s.data, tervane::model::Iterations::best()));
    });
  }
}

// Four cases: ties off or on, each at 1 and 8 threads.
BENCHMARK(BM_ConformalQuantile)
    ->ArgNames({"ties", "threads"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Each prediction case takes the thread count alone, at 1 and 8, timed in real time since the work
// runs on pool threads.
BENCHMARK(BM_Predict)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitCalibrate)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitPredictInterval)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StumpSplitBoth)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StumpPredictTwice)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
