// SHAP contributions of a 100-tree depth-6 forest over 100,000 x 32 float32 rows at 1 and 8
// threads, interaction values over the first 10,000 rows (TERVANE_SHAP_INTERACTION_ROWS),
// and single-row prediction of the same forest (one row on the calling thread). The forest is built from random splits with
// thresholds drawn from the data, every tree full to depth 6, with consistent covers.
//
// Data: TERVANE_SHAP_DATA names a raw float32 file (row-major) of TERVANE_SHAP_COLS
// columns (default 32); without it the data is generated here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/cpp/tree_testing.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "raw_input.h"
#include "rng.h"

namespace {

using tervane::bench::pool_of;
using tervane::data::DMatrix;
using tervane::model::BoostedModel;
using tervane::model::Iterations;

constexpr std::uint64_t kTrees = 100;
constexpr std::uint32_t kDepth = 6;
std::uint64_t interaction_rows() {
  const char* rows = std::getenv("TERVANE_SHAP_INTERACTION_ROWS");
  return rows ? std::strtoull(rows, nullptr, 10) : 10000;
}

using Input = tervane::bench::RawInput;

const Input& input() {
  static const Input in = tervane::bench::read_or_generate("TERVANE_SHAP_DATA", "TERVANE_SHAP_COLS", 100000);
  return in;
}

const DMatrix& matrix(bool all_rows) {
  static std::unique_ptr<DMatrix> all, part;
  std::unique_ptr<DMatrix>& m = all_rows ? all : part;
  if (!m) {
    const Input& in = input();
    const std::uint64_t n = all_rows ? in.rows : std::min(interaction_rows(), in.rows);
    m = std::make_unique<DMatrix>(DMatrix::from_dense_vec(
        std::vector<float>(in.values.begin(), in.values.begin() + static_cast<std::ptrdiff_t>(n * in.cols)), n,
        in.cols));
  }
  return *m;
}

const BoostedModel& forest() {
  static std::unique_ptr<BoostedModel> m;
  if (!m) {
    const Input& in = input();
    tervane::Rng rng(3);
    tervane::testing::RandomTreeOptions o;
    o.depth = kDepth;
    std::vector<tervane::tree::RegTree> trees;
    for (std::uint64_t t = 0; t < kTrees; ++t) {
      trees.push_back(tervane::testing::random_tree(rng, in.values, in.cols, o));
      auto& nodes = trees.back().nodes;
      for (std::size_t i = nodes.size(); i-- > 0;) {
        nodes[i].sum_hess = nodes[i].is_leaf() ? 1.0f + rng.next_f32()
                                               : nodes[static_cast<std::size_t>(nodes[i].left)].sum_hess +
                                                     nodes[static_cast<std::size_t>(nodes[i].right)].sum_hess;
      }
    }
    m = std::make_unique<BoostedModel>(tervane::testing::model_of(std::move(trees), in.cols));
    m->validate_structure();
    m->compact_forest();  // built once per model, outside the timing
  }
  return *m;
}

void BM_ContribsDepth6(benchmark::State& state) {
  const BoostedModel& m = forest();
  const DMatrix& d = matrix(true);
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    pool_of(threads).install([&] { benchmark::DoNotOptimize(m.predict_contribs(d, Iterations::all())); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.n_rows()));
}

void BM_InteractionsDepth6(benchmark::State& state) {
  const BoostedModel& m = forest();
  const DMatrix& d = matrix(false);
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    pool_of(threads).install([&] { benchmark::DoNotOptimize(m.predict_interactions(d, Iterations::all())); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.n_rows()));
}

// One row per call, cycling through the first 1024 rows, margins of all outputs.
void BM_SingleRowDepth6(benchmark::State& state) {
  const BoostedModel& m = forest();
  const Input& in = input();
  const auto rounds = m.row_request(std::span(in.values).first(in.cols), Iterations::all());
  float out[1];
  std::uint64_t r = 0;
  for (auto _ : state) {
    m.margin_row(std::span(in.values).subspan(r * in.cols, in.cols), rounds, 0, 1, out);
    benchmark::DoNotOptimize(out[0]);
    r = (r + 1) & 1023;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_ContribsDepth6)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InteractionsDepth6)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleRowDepth6)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
