// One multi-output tree of depth 6 on 200,000 x 20 float32 rows with 5 targets, max_bin 256,
// squared-error gradients of the first round (margin = each target's mean). The binned index
// is built once outside the timing, as a training run does.
//
// Data: TERVANE_MULTI_X names a raw float32 row-major file of TERVANE_MULTI_COLS columns
// (default 20) and TERVANE_MULTI_Y the labels (5 per row); without them the data is
// generated here.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "rng.h"
#include "tree/builder/multi/multi_builder.h"
#include "tree/sampler.h"

namespace {

using tervane::bench::pool_of;
using tervane::GradPair;
using tervane::data::DMatrix;
using namespace tervane::tree::builder::multi;

constexpr std::uint64_t kRows = 200000;
constexpr std::uint64_t kTargets = 5;

// TERVANE_MULTI_COLS falls back to 20 columns when it is unset. A non-numeric value parses as 0.
std::uint64_t env_cols() {
  const char* s = std::getenv("TERVANE_MULTI_COLS");
  return s ? std::strtoull(s, nullptr, 10) : 20;
}

// The file size is found by seeking to the end. The float count is that size divided by 4, so any
// trailing bytes short of a whole float are ignored. A read that returns fewer floats than this
// throws.
std::vector<float> read_f32(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::vector<float> v(static_cast<std::size_t>(bytes) / sizeof(float));
  if (std::fread(v.data(), sizeof(float), v.size(), f) != v.size())
    throw std::runtime_error(std::string("short read of ") + path);
  std::fclose(f);
  return v;
}

struct Input {
  DMatrix matrix;
  tervane::data::GHistIndex index;
  std::vector<GradPair> grads;
  std::vector<std::uint32_t> rows;
};

const Input& input() {
  // The data, gradients and binned index are built once, on the first call, and then shared by
  // every thread count.
  static const Input in = [] {
    const std::uint64_t cols = env_cols();
    std::vector<float> x;
    std::vector<float> y;
    if (const char* path = std::getenv("TERVANE_MULTI_X")) {
      // When TERVANE_MULTI_X is set, the labels come from TERVANE_MULTI_Y. No rows are generated
      // in that case.
      x = read_f32(path);
      y = read_f32(std::getenv("TERVANE_MULTI_Y"));
    } else {
      tervane::Rng rng(11);
      x.resize(kRows * cols);
      for (float& v : x) v = static_cast<float>(rng.normal_pair().first);
      y.resize(kRows * kTargets);
      for (std::uint64_t r = 0; r < kRows; ++r) {
        const float* row = x.data() + r * cols;
        for (std::uint64_t t = 0; t < kTargets; ++t) {
          // Target t reads columns t, t+1 and t+2. Generated data therefore needs at least
          // kTargets + 2 = 7 columns.
          y[r * kTargets + t] = row[t] * row[t + 1] + std::sin(row[t + 2]) +
                                0.1f * static_cast<float>(rng.normal_pair().first);
        }
      }
    }
    // The row count comes from the labels, for example 1,000,000 labels / 5 = 200,000 rows. The
    // feature file must hold exactly rows x cols floats to match.
    const std::uint64_t rows = y.size() / kTargets;
    std::vector<double> mean(kTargets, 0.0);
    // Labels are stored row-major with 5 per row, so i % kTargets gives the target of label i.
    for (std::uint64_t i = 0; i < y.size(); ++i) mean[i % kTargets] += y[i];
    for (double& m : mean) m /= static_cast<double>(rows);
    std::vector<GradPair> grads(y.size());
    for (std::uint64_t i = 0; i < y.size(); ++i) {
      // This is the squared-error gradient at margin = mean, namely mean - y, with a constant
      // hessian of 1.
      grads[i] = {static_cast<float>(mean[i % kTargets]) - y[i], 1.0f};
    }
    DMatrix m = DMatrix::from_dense_vec(std::move(x), rows, cols);
    // Cuts with up to 256 bins and the binned index are built here, outside the timed loop.
    auto index = tervane::data::GHistIndex::from_dmatrix(m, tervane::data::HistCuts::from_dmatrix(m, 256));
    std::vector<std::uint32_t> all(rows);
    // Every row takes part in the build, in ascending order.
    for (std::uint32_t r = 0; r < rows; ++r) all[r] = r;
    return Input{std::move(m), std::move(index), std::move(grads), std::move(all)};
  }();
  return in;
}

void BM_MultiOutputTree(benchmark::State& state) {
  const Input& in = input();
  const auto threads = static_cast<std::size_t>(state.range(0));
  tervane::config::TrainingParams params;
  params.max_depth = 6;
  params.multi_strategy = tervane::config::MultiStrategy::MultiOutputTree;
  const MultiGradients g{in.grads, kTargets, std::nullopt, kTargets};
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    pool_of(threads).install([&] {
      // The column sampler is rebuilt on every iteration inside the pool, so its construction is
      // part of the timed work.
      tervane::tree::ColumnSampler sampler(in.matrix.n_cols(), std::nullopt, 0, 1.0, 1.0, 1.0);
      const MultiTree tree = MultiTreeBuilder(params).build(in.index, g, in.rows, sampler);
      // Only the node count of the last build is kept and reported.
      nodes = tree.tree.num_nodes();
      benchmark::DoNotOptimize(tree);
    });
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

// The benchmark runs on 1, 2, 4 and 8 threads, measured in wall time, with process CPU time
// reported across all threads.
BENCHMARK(BM_MultiOutputTree)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
