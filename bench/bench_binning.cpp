// Histogram cuts and the binned index for 1,000,000 x 32 float32 values with max_bin 256,
// dense and as CSR with 80% of the cells absent. The end-to-end cases include building the
// DMatrix from borrowed arrays (check + copy), as a peer library's timing includes ingesting
// its input. The other cases split the time into its parts.
//
// Data: TERVANE_BINNING_DENSE and TERVANE_BINNING_SPARSE name raw float32 files (row-major,
// NaN for an absent cell) of TERVANE_BINNING_COLS columns (default 32); without them the
// data is generated here (normal values; 80% NaN for the sparse set).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "data/dmatrix.h"
#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"
#include "raw_input.h"

namespace {

using tervane::bench::pool_of;
using tervane::data::DMatrix;
using tervane::data::GHistIndex;
using tervane::data::HistCuts;

constexpr std::uint64_t kMaxBin = 256;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Input = tervane::bench::RawInput;

Input load_or_generate(const char* env, double absent) {
  return tervane::bench::read_or_generate(env, "TERVANE_BINNING_COLS", 1000000, absent);
}

const Input& dense_input() {
  static const Input in = load_or_generate("TERVANE_BINNING_DENSE", 0.0);
  return in;
}

// CSR arrays of the present cells, as a caller would hand them over.
struct CsrInput {
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  std::uint64_t cols = 0;
};

const CsrInput& csr_input() {
  static const CsrInput csr = [] {
    const Input in = load_or_generate("TERVANE_BINNING_SPARSE", 0.8);
    CsrInput out;
    out.cols = in.cols;
    out.indptr.push_back(0);
    for (std::uint64_t r = 0; r < in.rows; ++r) {
      for (std::uint64_t c = 0; c < in.cols; ++c) {
        const float v = in.values[r * in.cols + c];
        if (std::isnan(v)) continue;
        out.indices.push_back(static_cast<std::uint32_t>(c));
        out.values.push_back(v);
      }
      out.indptr.push_back(out.indices.size());
    }
    return out;
  }();
  return csr;
}

// Loads or generates the inputs before any timing starts.
void warm_inputs() {
  dense_input();
  csr_input();
}

DMatrix dense_matrix() {
  const Input& in = dense_input();
  return DMatrix::from_dense_with_missing(in.values, in.rows, in.cols, kNaN);
}

DMatrix csr_matrix() {
  const CsrInput& in = csr_input();
  return DMatrix::from_csr(std::vector<std::uint64_t>(in.indptr), std::vector<std::uint32_t>(in.indices),
                           std::vector<float>(in.values), in.cols);
}

template <class MakeMatrix>
void end_to_end(benchmark::State& state, MakeMatrix make) {
  warm_inputs();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    pool_of(threads).install([&] {
      const DMatrix m = make();
      GHistIndex index = GHistIndex::from_dmatrix(m, HistCuts::from_dmatrix(m, kMaxBin));
      benchmark::DoNotOptimize(index);
    });
  }
}

void BM_DenseEndToEnd(benchmark::State& state) { end_to_end(state, dense_matrix); }
void BM_CsrEndToEnd(benchmark::State& state) { end_to_end(state, csr_matrix); }

template <class MakeMatrix>
void construct(benchmark::State& state, MakeMatrix make) {
  warm_inputs();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) pool_of(threads).install([&] { benchmark::DoNotOptimize(make()); });
}

void BM_DenseConstruct(benchmark::State& state) { construct(state, dense_matrix); }
void BM_CsrConstruct(benchmark::State& state) { construct(state, csr_matrix); }

template <class MakeMatrix>
void cuts_only(benchmark::State& state, MakeMatrix make) {
  warm_inputs();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const DMatrix m = make();
  for (auto _ : state)
    pool_of(threads).install([&] { benchmark::DoNotOptimize(HistCuts::from_dmatrix(m, kMaxBin)); });
}

void BM_DenseCuts(benchmark::State& state) { cuts_only(state, dense_matrix); }
void BM_CsrCuts(benchmark::State& state) { cuts_only(state, csr_matrix); }

template <class MakeMatrix>
void index_only(benchmark::State& state, MakeMatrix make) {
  warm_inputs();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const DMatrix m = make();
  const HistCuts cuts = HistCuts::from_dmatrix(m, kMaxBin);
  for (auto _ : state)
    pool_of(threads).install([&] { benchmark::DoNotOptimize(GHistIndex::from_dmatrix(m, cuts)); });
}

void BM_DenseIndex(benchmark::State& state) { index_only(state, dense_matrix); }
void BM_CsrIndex(benchmark::State& state) { index_only(state, csr_matrix); }

#define BINNING_BENCH(name) \
  BENCHMARK(name)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()

BINNING_BENCH(BM_DenseEndToEnd);
BINNING_BENCH(BM_CsrEndToEnd);
BINNING_BENCH(BM_DenseConstruct);
BINNING_BENCH(BM_CsrConstruct);
BINNING_BENCH(BM_DenseCuts);
BINNING_BENCH(BM_CsrCuts);
BINNING_BENCH(BM_DenseIndex);
BINNING_BENCH(BM_CsrIndex);

}  // namespace

BENCHMARK_MAIN();
