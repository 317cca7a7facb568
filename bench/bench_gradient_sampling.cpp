// Gradient-based sampling of 1,000,000 squared-error-like gradients (normal residuals, unit
// hessians) at subsample 0.2 on 1 and 8 threads: scores, threshold and the chunked draws.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "grad_pair.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "rng.h"
#include "training/gradient_sampling.h"

namespace {

using tervane::bench::pool_of;
using tervane::GradPair;

// Built once on first call: one million gradients with standard normal values and unit hessians,
// from seed 7.
const std::vector<GradPair>& gradients() {
  static const std::vector<GradPair> g = [] {
    tervane::Rng rng(7);
    std::vector<GradPair> out(1'000'000);
    for (GradPair& c : out) c = GradPair{static_cast<float>(rng.normal_pair().first), 1.0f};
    return out;
  }();
  return g;
}

// A fresh Rng with seed 1 each iteration gives every timed call the same random stream; the call
// runs inside the pool of state.range(0) threads.
void BM_GradientBasedSample(benchmark::State& state) {
  const std::vector<GradPair>& g = gradients();
  auto& p = pool_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    p.install([&] {
      tervane::Rng rng(1);
      benchmark::DoNotOptimize(tervane::training::gradient_based_sample(0.2, g, 1, rng));
    });
  }
}
BENCHMARK(BM_GradientBasedSample)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
