// Boulevard kernel-ridge inference with the Nyström solver on a large hand-built model, on
// 1 and 8 threads:
//
//   nystrom_fit/threads     BoulevardInference::fit: leaf prediction, leaf kernel, landmark
//                           block, pivoted Cholesky, cross block, features, Gram, factor
//   nystrom_norms/threads   weight_norms of 10,000 fresh rows (32-row blocks)
//
// 200,000 training rows of 8 features, 100 random depth-6 trees, 1,000 landmarks. The
// counter "norm_share" is the norms' share of fit plus norms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "../tests/cpp/inference_testing.h"
#include "inference/boulevard.h"
#include "parallel/thread_pool.h"

namespace {

using tervane::inference::BoulevardInference;
using tervane::inference::KernelSolver;
using tervane::inference::NoiseVariance;
using tervane::parallel::ThreadPool;

constexpr std::uint64_t kRows = 200000;
constexpr std::uint64_t kQueries = 10000;

ThreadPool& pool_of(std::size_t n) {
  static std::map<std::size_t, std::shared_ptr<ThreadPool>> pools;
  auto& pool = pools[n];
  if (!pool) pool = ThreadPool::build(n);
  return *pool;
}

const tervane::testing::BoulevardFixture& fixture() {
  static const tervane::testing::BoulevardFixture f = [] {
    tervane::inference::BoulevardInfo info;
    info.learning_rate = 0.5;
    info.subsample = 0.8;
    info.reg_lambda = 1.0;
    info.intercept_from_labels = true;
    return pool_of(8).install([&] { return tervane::testing::boulevard_fixture(kRows, 8, 100, 6, info, kQueries, 3); });
  }();
  return f;
}

std::map<std::size_t, double>& fit_seconds() {
  static std::map<std::size_t, double> s;
  return s;
}

void BM_NystromFit(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto& f = fixture();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto inf = pool_of(threads).install([&] {
      return BoulevardInference::fit(f.model, f.train, {NoiseVariance::Known{1.0}}, KernelSolver::nystrom(1000, 1));
    });
    fit_seconds()[threads] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rank"] = static_cast<double>(inf.solver().rank);
  }
}

void BM_NystromNorms(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto& f = fixture();
  const auto inf = pool_of(8).install([&] {
    return BoulevardInference::fit(f.model, f.train, {NoiseVariance::Known{1.0}}, KernelSolver::nystrom(1000, 1));
  });
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pool_of(threads).install([&] { return inf.weight_norms(f.query); }));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (fit_seconds().count(threads) != 0) state.counters["norm_share"] = seconds / (seconds + fit_seconds()[threads]);
}

BENCHMARK(BM_NystromFit)->Name("nystrom_fit")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_NystromNorms)->Name("nystrom_norms")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
