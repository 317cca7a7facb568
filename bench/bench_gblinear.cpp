// gblinear on 1,000,000 x 32 dense float32 rows (normal features, a linear label plus
// noise): one coordinate-descent round over every bias and weight from squared-error
// gradients, and whole training runs of 10 rounds on 1 and 8 threads (column lists,
// gradients and rounds). compare_gblinear.py runs the 100-round comparison with XGBoost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "grad_pair.h"
#include "parallel/thread_pool.h"
#include "rng.h"
#include "training/gblinear.h"
#include "training/trainer.h"

namespace {

using tervane::GradPair;
using tervane::data::DMatrix;
namespace tt = tervane::training;

// 1,000,000 x 32 float32 features take 128 MB.
constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kCols = 32;

// Built once on first call: 32 true weights uniform in [-1, 1], standard normal features, and each
// label 0.5 plus the weighted sum plus 0.01 times one extra normal draw per column, so 32 small
// noise draws add up per row.
const DMatrix& data() {
  static const DMatrix d = [] {
    tervane::Rng rng(42);
    std::vector<float> w(kCols);
    for (float& v : w) v = static_cast<float>(rng.next_f64() * 2.0 - 1.0);
    std::vector<float> x(kRows * kCols);
    std::vector<float> y(kRows);
    for (std::uint64_t r = 0; r < kRows; ++r) {
      double s = 0.5;
      for (std::uint64_t c = 0; c < kCols; ++c) {
        const auto [a, b] = rng.normal_pair();
        x[r * kCols + c] = static_cast<float>(a);
        s += static_cast<double>(w[c]) * a + 0.01 * b;
      }
      y[r] = static_cast<float>(s);
    }
    return DMatrix::from_dense_vec(std::move(x), kRows, kCols).with_label_matrix(y, 1);
  }();
  return d;
}

// Column lists are built once outside the loop; each iteration resets zero margins, gradients -y
// with unit hessians (squared error at margin 0) and an all-zero model with timing paused, so only
// one coordinate_round is measured.
void BM_CoordinateRound(benchmark::State& state) {
  const DMatrix& d = data();
  const tt::FeatureColumns columns = tt::FeatureColumns::from_dmatrix(d);
  const std::vector<float>& y = *d.labels();
  const tt::LinearSettings settings{0.5, 0.0, 0.0};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> margins(kRows, 0.0f);
    std::vector<GradPair> g(kRows);
    for (std::uint64_t r = 0; r < kRows; ++r) g[r] = GradPair{-y[r], 1.0f};
    tervane::model::LinearModel linear{std::vector<float>(kCols, 0.0f), {0.0f}};
    state.ResumeTiming();
    tt::coordinate_round(columns, settings, 1, g, margins, linear);
    benchmark::DoNotOptimize(linear.weights.data());
  }
}
BENCHMARK(BM_CoordinateRound)->Unit(benchmark::kMillisecond);

// Whole 10-round training on the shared matrix, setup included; state.range(0) goes into nthread,
// so the trainer itself sets up its threads rather than a pool taken here.
void BM_Train10Rounds(benchmark::State& state) {
  const DMatrix& d = data();
  tervane::config::TrainingParams p;
  p.booster = tervane::config::Gblinear{};
  p.eta = 0.5;
  p.lambda = 0.0;
  p.nthread = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tt::train(p, d, 10));
}
BENCHMARK(BM_Train10Rounds)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
