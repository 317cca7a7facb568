// The conformal quantile of 1,000,000 calibration scores at alpha 0.1, on 1 and 8 threads:
// distinct scores (absolute residuals of a normal), and scores that are all equal (a
// constant model).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <cstdint>
#include <vector>

#include "conformal/quantile.h"
#include "parallel/thread_pool.h"
#include "rng.h"

namespace {

constexpr std::size_t kScores = 1000000;

const std::vector<double>& scores(bool ties) {
  static const std::vector<double> distinct = [] {
    tervane::Rng rng(28);
    std::vector<double> s(kScores);
    for (double& v : s) v = std::fabs(rng.normal_pair().first);
    return s;
  }();
  static const std::vector<double> equal(kScores, 0.5);
  return ties ? equal : distinct;
}

tervane::parallel::ThreadPool& pool(std::size_t threads) {
  static std::shared_ptr<tervane::parallel::ThreadPool> pools[9];
  if (!pools[threads]) pools[threads] = tervane::parallel::ThreadPool::build(threads);
  return *pools[threads];
}

void BM_ConformalQuantile(benchmark::State& state) {
  const std::vector<double>& source = scores(state.range(0) != 0);
  tervane::parallel::ThreadPool& p = pool(static_cast<std::size_t>(state.range(1)));
  std::vector<double> work(source.size());
  for (auto _ : state) {
    state.PauseTiming();
    work = source;
    state.ResumeTiming();
    p.install([&] { benchmark::DoNotOptimize(tervane::conformal::conformal_quantile(work, 0.1)); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

BENCHMARK(BM_ConformalQuantile)
    ->ArgNames({"ties", "threads"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
