// Building a dense DMatrix from borrowed values (check + copy) and its column-major copy.
// Throughput is reported in bytes of input per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "data/dmatrix.h"
#include "parallel/thread_pool.h"
#include "rng.h"

namespace {

using tervane::data::DMatrix;

constexpr std::uint64_t kRows = 1000000;
constexpr std::uint64_t kCols = 50;

// Uniform values with about 5% NaN cells.
const std::vector<float>& input() {
  static const std::vector<float> values = [] {
    std::vector<float> v(kRows * kCols);
    tervane::Rng rng(7);
    for (float& x : v)
      x = rng.next_f32() < 0.05f ? std::numeric_limits<float>::quiet_NaN() : rng.next_f32();
    return v;
  }();
  return values;
}

tervane::parallel::ThreadPool& pool(std::size_t threads) {
  static std::shared_ptr<tervane::parallel::ThreadPool> pools[17];
  if (!pools[threads]) pools[threads] = tervane::parallel::ThreadPool::build(threads);
  return *pools[threads];
}

void BM_FromDenseWithMissing(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::vector<float>& values = input();
  for (auto _ : state) {
    pool(threads).install([&] {
      DMatrix m = DMatrix::from_dense_with_missing(values, kRows, kCols,
                                                   std::numeric_limits<float>::quiet_NaN());
      benchmark::DoNotOptimize(m);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * sizeof(float)));
}
BENCHMARK(BM_FromDenseWithMissing)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToCsc(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const DMatrix m = DMatrix::from_dense_with_missing(input(), kRows, kCols,
                                                     std::numeric_limits<float>::quiet_NaN());
  for (auto _ : state) {
    pool(threads).install([&] {
      auto csc = m.to_csc();
      benchmark::DoNotOptimize(csc);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kCols * sizeof(float)));
}
BENCHMARK(BM_ToCsc)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
