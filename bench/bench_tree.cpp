// One histogram tree on 1,000,000 x 32 dense float32 rows with max_bin 256: a depth-6
// depth-wise tree and a 255-leaf loss-guided tree without a depth limit, 1 and 8 threads.
// Timed: grow_tree alone (root histogram, split search, partitions, child histograms,
// leaf values) from squared-error gradients against the label mean; the binned index is
// built once beforehand.
//
// Data: TERVANE_TREE_X (raw row-major float32, 32 columns) and TERVANE_TREE_Y (raw float32
// labels) name the files compare_tree.py writes, so the peers see the same rows; without
// them the data is generated here with the same recipe.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "grad_pair.h"
#include "parallel/thread_pool.h"
#include "rng.h"
#include "tree/builder/hist_tree/cpu_backend.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "tree/sampler.h"

namespace {

using tervane::GradPair;
using tervane::data::DMatrix;
using tervane::data::GHistIndex;
using tervane::data::HistCuts;
namespace tb = tervane::tree::builder::hist_tree;

constexpr std::uint64_t kCols = 32;
constexpr std::uint64_t kMaxBin = 256;

// Reads the whole file as float32 values, sizing the vector from the byte count, so any trailing
// bytes short of a whole float are dropped; throws if the file cannot be opened or yields fewer
// floats than that size.
std::vector<float> load(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::vector<float> v(static_cast<std::size_t>(bytes) / sizeof(float));
  if (std::fread(v.data(), sizeof(float), v.size(), f) != v.size()) {
    throw std::runtime_error(std::string("short read of ") + path);
  }
  std::fclose(f);
  return v;
}

// Keeps one pool per thread count in a static map for the rest of the process, so the timed loops
// reuse workers instead of starting them on each iteration.
tervane::parallel::ThreadPool& pool(std::size_t n) {
  static std::map<std::size_t, std::shared_ptr<tervane::parallel::ThreadPool>> pools;
  auto& p = pools[n];
  if (!p) p = tervane::parallel::ThreadPool::build(n);
  return *p;
}

// Everything grow_tree needs, built once: the binned index, one gradient pair per row and the
// ascending list of all row numbers as the root's rows.
struct Data {
  GHistIndex index;
  std::vector<GradPair> grads;
  std::vector<std::uint32_t> rows;
};

// The function-local static builds this on the first call only, which `grow` makes before its
// timed loop, so neither loading nor binning is timed, and both benchmarks share the result.
const Data& data() {
  static const Data d = [] {
    std::vector<float> x;
    std::vector<float> y;
    const char* xp = std::getenv("TERVANE_TREE_X");
    const char* yp = std::getenv("TERVANE_TREE_Y");
    // Both variables must be set to read files; with only one set, the data is generated.
    if (xp != nullptr && yp != nullptr) {
      x = load(xp);
      y = load(yp);
    } else {
      const std::uint64_t n = 1'000'000;
      tervane::Rng rng(7);
      x.resize(n * kCols);
      for (float& v : x) v = static_cast<float>(rng.normal_pair().first);
      y.resize(n);
      for (std::uint64_t r = 0; r < n; ++r) {
        const float* row = x.data() + r * kCols;
        y[r] = static_cast<float>(std::sin(row[0]) + row[1] * row[2] + (row[3] > 0 ? 1 : 0) +
                                  0.5 * row[4] + 0.3 * rng.normal_pair().first);
      }
    }
    // The label count fixes the row count: 1,000,000 labels require exactly 32,000,000 feature
    // values.
    const std::uint64_t n = y.size();
    if (x.size() != n * kCols) throw std::runtime_error("X and y disagree on the rows");
    Data out;
    // Binning runs on the 8-thread pool, with NaN marking a missing cell.
    pool(8).install([&] {
      const DMatrix m = DMatrix::from_dense_with_missing(x, n, kCols, std::nanf(""));
      out.index = GHistIndex::from_dmatrix(m, HistCuts::from_dmatrix(m, kMaxBin));
    });
    double mean = 0.0;
    for (const float v : y) mean += v;
    mean /= static_cast<double>(n);
    out.grads.resize(n);
    for (std::uint64_t r = 0; r < n; ++r) {
      // For squared error 0.5*(p - y)^2 at p = mean, the gradient is mean - y and the hessian is
      // 1; with mean 0.5 and y 2 the gradient is -1.5.
      out.grads[r] = GradPair{static_cast<float>(mean - y[r]), 1.0f};
    }
    out.rows.resize(n);
    for (std::uint64_t r = 0; r < n; ++r) out.rows[r] = static_cast<std::uint32_t>(r);
    return out;
  }();
  return d;
}

void grow(benchmark::State& state, const tervane::config::TrainingParams& params) {
  const Data& d = data();
  // The Arg values 1 and 8 select the pool size.
  const auto threads = static_cast<std::size_t>(state.range(0));
  std::size_t leaves = 0;
  for (auto _ : state) {
    pool(threads).install([&] {
      // The builder and sampler are constructed inside the timed loop, so their setup counts
      // toward each iteration.
      const tb::HistTreeBuilder builder(params, tb::CPU_BACKEND, nullptr, 0);
      tervane::tree::ColumnSampler sampler(kCols, std::nullopt, 0, 1.0, 1.0, 1.0);
      const tb::BuiltTree t = builder.grow_tree(d.index, d.grads, d.rows, sampler, false);
      // A tree where every split makes two children has 2L - 1 nodes for L leaves; 127 nodes give
      // 64 leaves, the most a depth-6 tree can hold.
      leaves = (t.tree.nodes.size() + 1) / 2;
      benchmark::DoNotOptimize(t);
    });
  }
  // Reports the leaf count of the last iteration's tree.
  state.counters["leaves"] = static_cast<double>(leaves);
}

void BM_Depthwise6(benchmark::State& state) {
  tervane::config::TrainingParams p;
  p.max_depth = 6;
  grow(state, p);
}

void BM_Lossguide255(benchmark::State& state) {
  tervane::config::TrainingParams p;
  p.grow_policy = tervane::config::GrowPolicy::Lossguide;
  p.max_depth = 0;
  p.max_leaves = 255;
  grow(state, p);
}

// Wall-clock time is used because the work runs on pool threads, whose CPU time the benchmark
// thread would not see.
BENCHMARK(BM_Depthwise6)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lossguide255)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
