// Forest flow / diffusion fit and sampling on an iris-sized table (150 rows, 4 continuous
// columns, 3 classes of 50 rows), n_t 50, duplicate_k 20, 100 depth-7 trees per regressor:
// 150 small regressors of 4 outputs, so per-tree and per-job fixed costs dominate.
//
//   BM_FitSmall/threads      the whole fit.
//   BM_SampleSmall/threads   150 synthetic rows from the fitted flow model.
//   BM_FitTable/threads      a 10,000-row mixed table, two levels (below).
// Run: bench_forest --benchmark_filter=...
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "diffusion/forest/model.h"
#include "pool_cache.h"
#include "rng.h"

namespace {

using tervane::bench::pool_of;
namespace forest = tervane::diffusion::forest;

tervane::data::DMatrix small_table() {
  constexpr std::uint64_t kRows = 150;
  tervane::Rng rng(3);
  std::vector<float> x(kRows * 4);
  std::vector<float> y(kRows);
  for (std::uint64_t i = 0; i < kRows; ++i) {
    const double c = static_cast<double>(i / 50);
    y[i] = static_cast<float>(c);
    for (std::uint64_t j = 0; j < 4; ++j) {
      const double v = 1.0 + c * (0.5 + 0.3 * static_cast<double>(j)) + 0.3 * rng.normal_pair().first;
      x[i * 4 + j] = static_cast<float>(std::round(v * 10.0) / 10.0);
    }
  }
  return tervane::data::DMatrix::from_dense_vec(std::move(x), kRows, 4).with_label_matrix(y, 1);
}

forest::ForestParams small_params() {
  forest::ForestParams p;
  p.duplicate_k = 20;
  return p;
}

void BM_FitSmall(benchmark::State& state) {
  const tervane::data::DMatrix d = small_table();
  const forest::ForestParams p = small_params();
  auto& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.install([&] { return forest::ForestModel::fit(p, d); }));
  }
}
BENCHMARK(BM_FitSmall)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SampleSmall(benchmark::State& state) {
  auto& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  static const forest::ForestModel model =
      pool_of(8).install([] { return forest::ForestModel::fit(small_params(), small_table()); });
  std::uint64_t seed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.install([&] { return model.sample(150, ++seed); }));
  }
}
BENCHMARK(BM_SampleSmall)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 rows: 4 continuous, 2 integer and 2 categorical columns (3 and 4 categories, 11
// encoded columns), duplicate_k 20, two noise levels: two regressors of 11 outputs on
// 200,000 rows each, where the per-tree work on large nodes counts.
void BM_FitTable(benchmark::State& state) {
  constexpr std::uint64_t kRows = 10'000;
  tervane::Rng rng(5);
  std::vector<float> x(kRows * 8);
  for (std::uint64_t i = 0; i < kRows; ++i) {
    const double c1 = static_cast<double>(rng.below(3));
    const double c2 = static_cast<double>(rng.below(4));
    float* r = x.data() + i * 8;
    r[0] = static_cast<float>(c1 * 2.0 + rng.normal_pair().first);
    r[1] = static_cast<float>(rng.normal_pair().first * (1.0 + c2));
    r[2] = static_cast<float>(std::exp(rng.normal_pair().first));
    r[3] = static_cast<float>(rng.next_f64() * 2.0 - 1.0);
    r[4] = static_cast<float>(rng.below(3 + static_cast<std::uint64_t>(c1) * 2));
    r[5] = static_cast<float>(rng.below(10));
    r[6] = static_cast<float>(c1);
    r[7] = static_cast<float>(c2);
  }
  const tervane::data::DMatrix d = tervane::data::DMatrix::from_dense_vec(std::move(x), kRows, 8);
  forest::ForestParams p;
  p.n_t = forest::NoiseLevels{2};
  p.duplicate_k = 20;
  using K = forest::ColumnKind;
  p.column_kinds = std::vector<K>{K::Continuous, K::Continuous, K::Continuous, K::Continuous,
                                  K::Integer,    K::Integer,    K::Categorical, K::Categorical};
  auto& pool = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.install([&] { return forest::ForestModel::fit(p, d); }));
  }
}
BENCHMARK(BM_FitTable)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
