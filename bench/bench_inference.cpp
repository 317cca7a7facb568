// Boulevard kernel-ridge inference on hand-built models, on 1 and 8 threads:
//
//   exact_fit/threads       BoulevardInference::fit with the exact solver, 8192 training rows
//                           (dominated by the n^3 / 3 Cholesky)
//   exact_norms/threads     weight_norms of 8192 rows (2 n^2 flops per row)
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
#include "pool_cache.h"

namespace {

using tervane::bench::pool_of;
using tervane::inference::BoulevardInference;
using tervane::inference::KernelSolver;
using tervane::inference::NoiseVariance;
using tervane::parallel::ThreadPool;

// Training rows of the large fixture used by the Nyström cases, and the count of fresh query rows
// whose norms are timed.
constexpr std::uint64_t kRows = 200000;
constexpr std::uint64_t kQueries = 10000;

// Booster settings written into both fixtures' models.
tervane::inference::BoulevardInfo fixture_info() {
  tervane::inference::BoulevardInfo info;
  info.learning_rate = 0.5;
  info.subsample = 0.8;
  info.reg_lambda = 1.0;
  info.intercept_from_labels = true;
  return info;
}

// Built once, on first use, inside the 8-thread pool, and shared by nystrom_fit and nystrom_norms.
const tervane::testing::BoulevardFixture& fixture() {
  static const tervane::testing::BoulevardFixture f = pool_of(8).install(
      [] { return tervane::testing::boulevard_fixture(kRows, 8, 100, 6, fixture_info(), kQueries, 3); });
  return f;
}

// 8192 training rows, small enough for the exact solver; built on the calling thread at first use.
const tervane::testing::BoulevardFixture& small_fixture() {
  static const tervane::testing::BoulevardFixture f =
      tervane::testing::boulevard_fixture(8192, 16, 100, 6, fixture_info(), 8192, 5);
  return f;
}

// Each iteration is one full exact fit with the noise variance known to be 1.0.
void BM_ExactFit(benchmark::State& state) {
  const auto& f = small_fixture();
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.install([&] {
      return BoulevardInference::fit(f.model, f.train, {NoiseVariance::Known{1.0}}, KernelSolver::exact());
    }));
  }
  // Flop count n^3 / 3 with n = 8192, about 183 GFLOP per iteration, divided by the measured time.
  state.counters["GFLOP/s"] = benchmark::Counter(8192.0 * 8192.0 * 8192.0 / 3.0 / 1e9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The model is fitted once on 8 threads outside the timing; only weight_norms runs on the chosen
// thread count.
void BM_ExactNorms(benchmark::State& state) {
  const auto& f = small_fixture();
  const auto inf = pool_of(8).install([&] {
    return BoulevardInference::fit(f.model, f.train, {NoiseVariance::Known{1.0}}, KernelSolver::exact());
  });
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pool.install([&] { return inf.weight_norms(f.query); }));
  // 2 n^2 flops per row over 8192 rows is 2 n^3, about 1,100 GFLOP per iteration.
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 8192.0 * 8192.0 * 8192.0 / 1e9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// Iterations(1): each case runs once, with results in seconds.
BENCHMARK(BM_ExactFit)->Name("exact_fit")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExactNorms)->Name("exact_norms")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Fit times of nystrom_fit keyed by thread count, read later by nystrom_norms to compute
// norm_share.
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
    // Timed by hand around the pool call so the figure can be paired with the norms time of the
    // same thread count.
    fit_seconds()[threads] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Rank reported by the fitted solver.
    state.counters["rank"] = static_cast<double>(inf.solver().rank);
  }
}

// Fitted once on 8 threads outside the loop; only the weight_norms call on the chosen thread count
// is timed.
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
  // norm_share = norms / (norms + fit); e.g. 2 s of norms and 6 s of fit give 0.25. It is left out
  // when no fit time was recorded for this thread count, as when a filter excludes nystrom_fit.
  if (fit_seconds().count(threads) != 0) state.counters["norm_share"] = seconds / (seconds + fit_seconds()[threads]);
}

// Registered before nystrom_norms so that fit_seconds is filled by the time the norms case reads
// it.
BENCHMARK(BM_NystromFit)->Name("nystrom_fit")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_NystromNorms)->Name("nystrom_norms")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
