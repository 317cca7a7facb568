// Dense Cholesky and triangular solves at kernel-ridge sizes, on 1 and 8 threads.
//
//   cholesky/n/threads   cholesky_in_place of an n x n ridge system (n^3 / 3 flops)
//   solve/n/threads      forward then backward solves of 1024 right-hand sides with the n x n
//                        factor, in blocks of 32 run in parallel as the weight norms run
//                        them (2 n^2 flops per right-hand side)
//
// The system is a Laplace kernel exp(-|x_i - x_j|) on sorted points plus a unit ridge.
// bench/compare_linalg.py runs this beside SciPy's cho_factor / cho_solve and prints
// GFLOP/s and ratios.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "inference/linalg.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"

namespace {

using tervane::bench::pool_of;
using tervane::parallel::ThreadPool;
namespace linalg = tervane::inference::linalg;

constexpr std::size_t kRightHandSides = 1024;
constexpr std::size_t kBlock = 32;

const std::vector<double>& system_of(std::size_t n) {
  static std::map<std::size_t, std::vector<double>> systems;
  auto& a = systems[n];
  if (a.empty()) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> u(0.0, static_cast<double>(n) / 64.0);
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    std::sort(x.begin(), x.end());
    a.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) a[i * n + j] = std::exp(-std::abs(x[i] - x[j]));
      a[i * n + i] = 2.0;
    }
  }
  return a;
}

const std::vector<double>& factor_of(std::size_t n) {
  static std::map<std::size_t, std::vector<double>> factors;
  auto& l = factors[n];
  if (l.empty()) {
    l = system_of(n);
    const auto result = pool_of(8).install([&] { return linalg::cholesky_in_place(l, n); });
    if (result != linalg::CholeskyResult::Succeeded) std::abort();
  }
  return l;
}

void BM_Cholesky(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(1)));
  const std::vector<double>& input = system_of(n);
  std::vector<double> a(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(input.begin(), input.end(), a.begin());
    state.ResumeTiming();
    const auto result = pool.install([&] { return linalg::cholesky_in_place(a, n); });
    if (result != linalg::CholeskyResult::Succeeded) state.SkipWithError("not positive definite");
  }
  const double nd = static_cast<double>(n);
  state.counters["GFLOP/s"] =
      benchmark::Counter(nd * nd * nd / 3.0 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Solve(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ThreadPool& pool = pool_of(static_cast<std::size_t>(state.range(1)));
  // lanes 4 keeps the solves at the AVX2 width where the processor has AVX-512.
  const auto lanes = state.range(2) == 4 ? linalg::SolveLanes::Four : linalg::SolveLanes::Widest;
  const auto isa = tervane::simd::best_isa();
  const std::vector<double>& l = factor_of(n);
  std::vector<double> rhs(n * kRightHandSides);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (auto& v : rhs) v = u(rng);
  std::vector<double> b(rhs.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(rhs.begin(), rhs.end(), b.begin());
    state.ResumeTiming();
    pool.install([&] {
      tervane::parallel::parallel_for(0, kRightHandSides / kBlock, 1, [&](std::size_t lo, std::size_t) {
        std::span<double> block(b.data() + lo * n * kBlock, n * kBlock);
        linalg::forward_solve(l, n, block, kBlock, isa, lanes);
        linalg::backward_solve(l, n, block, kBlock, isa, lanes);
      });
    });
    benchmark::ClobberMemory();
  }
  const double nd = static_cast<double>(n);
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * nd * nd * kRightHandSides * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (long n : {1024, 4096, 8192})
    for (long threads : {1, 8}) b->Args({n, threads});
  b->ArgNames({"n", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_Cholesky)->Apply(sizes);
void solve_sizes(benchmark::internal::Benchmark* b) {
  for (long n : {1024, 4096, 8192})
    for (long threads : {1, 8})
      for (long lanes : {8, 4}) b->Args({n, threads, lanes});
  b->ArgNames({"n", "threads", "lanes"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_Solve)->Apply(solve_sizes);

}  // namespace

BENCHMARK_MAIN();
