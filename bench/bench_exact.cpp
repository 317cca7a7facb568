// One exact-method tree of depth 6 on 200,000 x 20 float32 rows, dense and with 10% of the
// cells missing, and on a wide table of 3,000 x 300 dense rows (few rows, many features),
// squared-error gradients of the first round (margin = mean label). The
// columns are sorted once outside the timing, as a training run does; BM_SortColumns times
// that step alone.
//
// Data: TERVANE_EXACT_X and TERVANE_EXACT_X_MISSING name raw float32 row-major files (NaN
// for a missing cell) of TERVANE_EXACT_COLS columns (default 20), TERVANE_EXACT_Y the labels;
// without them the data is generated here.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "parallel/thread_pool.h"
#include "rng.h"
#include "tree/builder/exact.h"
#include "tree/builder/sorted_columns.h"
#include "tree/sampler.h"

namespace {

using tervane::GradPair;
using tervane::data::DMatrix;
using namespace tervane::tree::builder::exact;

// Default row count for the generated dense and missing tables; when a table comes from files, its
// row count is taken from the label file instead.
constexpr std::uint64_t kRows = 200000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets the column count for file-backed tables and for the generated dense and missing tables; an
// unset variable gives 20, and the wide case passes 300 itself.
std::uint64_t env_cols() {
  const char* s = std::getenv("TERVANE_EXACT_COLS");
  return s ? std::strtoull(s, nullptr, 10) : 20;
}

// Sizes the vector from the file length found by seeking to the end, so bytes past a multiple of
// four are not read; fewer floats read than that count throws.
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

// Everything one timed tree build needs, made once per case: the matrix, its columns sorted ahead
// of time, first-round gradients and every row index in ascending order.
struct Input {
  DMatrix matrix;
  SortedColumns columns;
  std::vector<GradPair> grads;
  std::vector<std::uint32_t> rows;
};

// With env naming a set variable, features and labels come from files (TERVANE_EXACT_Y must then
// be set) and n_rows is ignored; otherwise n_rows x cols normal features are drawn from seed 7.
// Either way the row count is the label count, so x must hold rows x cols floats.
Input make_input(const char* env, double missing, std::uint64_t n_rows = kRows,
                 std::uint64_t cols = env_cols()) {
  std::vector<float> x;
  std::vector<float> y;
  // A null env, as in the wide case, skips the lookup and always generates.
  if (const char* path = env ? std::getenv(env) : nullptr) {
    x = read_f32(path);
    y = read_f32(std::getenv("TERVANE_EXACT_Y"));
  } else {
    tervane::Rng rng(7);
    x.resize(n_rows * cols);
    for (float& v : x) v = static_cast<float>(rng.normal_pair().first);
    y.resize(n_rows);
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      const float* row = x.data() + r * cols;
      y[r] = row[0] * row[1] + std::sin(row[2]) + 0.5f * row[3] +
             0.1f * static_cast<float>(rng.normal_pair().first);
    }
    // Cells go NaN after the labels are computed, so labels use the full values; each cell is
    // dropped with probability `missing`, e.g. 0.1 of 4,000,000 cells is about 400,000, and with
    // missing 0 no extra numbers are drawn.
    for (float& v : x) {
      if (missing > 0 && rng.next_f64() < missing) v = kNaN;
    }
  }
  const std::uint64_t rows = y.size();
  double mean = 0;
  for (float v : y) mean += v;
  mean /= static_cast<double>(rows);
  std::vector<GradPair> grads(rows);
  // Squared-error gradient at margin = mean label: g = mean - y, h = 1; e.g. mean 0.2 and y 1.0
  // give g = -0.8.
  for (std::uint64_t r = 0; r < rows; ++r) grads[r] = {static_cast<float>(mean) - y[r], 1.0f};
  DMatrix m = DMatrix::from_dense_vec(std::move(x), rows, cols);
  // Sorted here, outside any timing, so the tree cases measure only the build; BM_SortColumns
  // times this step alone.
  SortedColumns columns = SortedColumns::from_dmatrix(m);
  std::vector<std::uint32_t> all(rows);
  for (std::uint32_t r = 0; r < rows; ++r) all[r] = r;
  return {std::move(m), std::move(columns), std::move(grads), std::move(all)};
}

// Function-local statics build each input on first use and share it across thread counts and
// iterations.
const Input& dense_input() {
  static const Input in = make_input("TERVANE_EXACT_X", 0.0);
  return in;
}

const Input& missing_input() {
  static const Input in = make_input("TERVANE_EXACT_X_MISSING", 0.1);
  return in;
}

const Input& wide_input() {
  static const Input in = make_input(nullptr, 0.0, 3000, 300);
  return in;
}

// One pool per thread count, built on first request and kept for the process; the array holds
// counts 0 to 64 only.
tervane::parallel::ThreadPool& pool(std::size_t threads) {
  static std::shared_ptr<tervane::parallel::ThreadPool> pools[65];
  if (!pools[threads]) pools[threads] = tervane::parallel::ThreadPool::build(threads);
  return *pools[threads];
}

// state.range(0) is the thread count; each iteration creates the sampler and builder inside that
// pool, so their setup is part of the timed work.
void build_tree(benchmark::State& state, const Input& in) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  tervane::config::TrainingParams params;
  params.max_depth = 6;
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    pool(threads).install([&] {
      tervane::tree::ColumnSampler sampler(in.matrix.n_cols(), std::nullopt, 0, 1.0, 1.0, 1.0);
      ExactTreeBuilder builder(params, std::nullopt);
      const ExactTree tree = builder.build_inner(in.columns, in.matrix, in.grads, in.rows, sampler, false);
      // Overwritten each iteration, so the "nodes" counter shows the last tree's node count.
      nodes = tree.tree.num_nodes();
      benchmark::DoNotOptimize(tree);
    });
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_ExactTreeDense(benchmark::State& state) { build_tree(state, dense_input()); }
void BM_ExactTreeMissing(benchmark::State& state) { build_tree(state, missing_input()); }
void BM_ExactTreeWide(benchmark::State& state) { build_tree(state, wide_input()); }

// Times only the sort of the 10%-missing matrix, run inside the pool of the chosen thread count.
void BM_SortColumns(benchmark::State& state) {
  const Input& in = missing_input();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    pool(threads).install([&] { benchmark::DoNotOptimize(SortedColumns::from_dmatrix(in.matrix)); });
  }
}

// Each case runs on 1 and 8 threads, reports wall time, and measures CPU time of the whole process
// so the pool workers' time counts too.
#define EXACT_BENCH(name) \
  BENCHMARK(name)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()

EXACT_BENCH(BM_ExactTreeDense);
EXACT_BENCH(BM_ExactTreeMissing);
EXACT_BENCH(BM_ExactTreeWide);
EXACT_BENCH(BM_SortColumns);

}  // namespace

BENCHMARK_MAIN();
