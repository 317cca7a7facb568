// Building a dense DMatrix from borrowed values (check + copy) and its column-major copy,
// throughput in bytes of input per second; and refusing a long CSR row with a repeat.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "data/dmatrix.h"
#include "error.h"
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

// One CSR row of a million entries whose last repeats its sixth: the time to refuse it, for
// a width about the row's (a bit per column names it) and a far wider one (a sort names it).
void BM_CsrLongRowRepeat(benchmark::State& state) {
  constexpr std::uint64_t kEntries = 1000000;
  const auto n_cols = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t stride = n_cols / kEntries;
  std::vector<std::uint32_t> indices(kEntries);
  for (std::uint64_t k = 0; k < kEntries; ++k) indices[k] = static_cast<std::uint32_t>(k * stride);
  indices.back() = indices[5];
  const std::vector<float> values(kEntries, 1.0f);
  for (auto _ : state) {
    pool(1).install([&] {
      try {
        DMatrix::from_csr(std::vector<std::uint64_t>{0, kEntries}, std::vector<std::uint32_t>(indices),
                          std::vector<float>(values), n_cols);
        state.SkipWithError("the repeat was not refused");
      } catch (const tervane::TervaneError&) {
      }
    });
  }
}
BENCHMARK(BM_CsrLongRowRepeat)->Arg(1 << 20)->Arg(std::int64_t{1} << 31)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
