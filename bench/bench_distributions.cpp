// The core distribution routines over many rows, as Distributions runs them: one output
// vector, one call per row. Rows come from the file named by TERVANE_DIST_PARAMS (two f64
// header values, the family code and the row count, then first, second, y per row, as
// bench/compare_distributions.py writes it), else 1,000,000 synthetic normal rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "objective/distributional/dist.h"

namespace {

using tervane::objective::Dist;
using tervane::objective::DistFamily;

struct Rows {
  std::vector<Dist> dists;
  std::vector<double> y;
};

Rows load() {
  Rows rows;
  if (const char* path = std::getenv("TERVANE_DIST_PARAMS")) {
    std::ifstream in(path, std::ios::binary);
    double header[2] = {0.0, 0.0};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const auto family = static_cast<DistFamily>(static_cast<std::uint8_t>(header[0]));
    const auto n = static_cast<std::uint64_t>(header[1]);
    for (std::uint64_t i = 0; i < n && in; ++i) {
      double v[3];
      in.read(reinterpret_cast<char*>(v), sizeof v);
      rows.dists.push_back({family, v[0], v[1]});
      rows.y.push_back(v[2]);
    }
    return rows;
  }
  std::mt19937_64 rng(7);
  std::normal_distribution<double> mu(0.0, 2.0), log_sigma(0.0, 0.5), noise(0.0, 1.0);
  for (int i = 0; i < 1'000'000; ++i) {
    const Dist d{DistFamily::Normal, mu(rng), std::exp(log_sigma(rng))};
    rows.dists.push_back(d);
    rows.y.push_back(d.first + d.second * noise(rng));
  }
  return rows;
}

const Rows& rows() {
  static const Rows r = load();
  return r;
}

template <class Op>
void run(benchmark::State& state, Op op) {
  const Rows& r = rows();
  for (auto _ : state) {
    std::vector<double> out(r.dists.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = op(r.dists[i], r.y[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.dists.size()));
}

void BM_Dist_cdf(benchmark::State& s) { run(s, [](const Dist& d, double y) { return d.cdf(y); }); }
void BM_Dist_log_prob(benchmark::State& s) { run(s, [](const Dist& d, double y) { return d.log_prob(y); }); }
void BM_Dist_quantile(benchmark::State& s) { run(s, [](const Dist& d, double) { return d.quantile(0.9); }); }
void BM_Dist_crps(benchmark::State& s) { run(s, [](const Dist& d, double y) { return d.crps(y); }); }

BENCHMARK(BM_Dist_cdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dist_log_prob)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dist_quantile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dist_crps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
