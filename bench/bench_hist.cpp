// Node histograms on a 1,000,000 x 32 dense index with 256 uniform bins per feature (u16
// codes, complete feature-major columns), float and quantized gradients, 1 and 8 threads.
//
//   root       all rows (one ascending run): serial walk / by-feature range path
//   scattered  a random half of the rows, ascending: row blocks (float) / row chunks (quantized)
//
// Counters: ns_per_cell = wall time / (rows x features); GB/s = bytes the path reads / wall
// time: the 64 bytes of codes per row, plus the row's value (8 bytes float, 4 quantized) once
// per group of four features on the root paths (8 groups or tasks: the serial walk and the
// by-feature tasks each re-read the values) and once on the scattered paths; partials_KiB =
// the partial histograms and scratch the path allocates. BM_ReadBandwidth is a plain parallel
// read of the same codes, the memory-bandwidth reference.
// Run: bench_hist --benchmark_filter=... (each case warms up once before timing).
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "tree/grad_stats.h"
#include "tree/histogram/backend.h"
#include "tree/histogram/quantized.h"

namespace {

using tervane::data::GHistIndex;
using tervane::GradPair;
using tervane::parallel::ThreadPool;
using tervane::tree::GradStats;
namespace histogram = tervane::tree::histogram;

constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kFeatures = 32;
constexpr std::uint32_t kBins = 256;

struct Data {
  GHistIndex index;
  std::vector<GradPair> grads;
  std::vector<std::uint32_t> root;
  std::vector<std::uint32_t> scattered;
  histogram::QuantizedGradients quant;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937_64 gen(42);
    auto& idx = out.index;
    idx.n_rows = kRows;
    idx.n_features = kFeatures;
    idx.dense = true;
    idx.cuts.n_features = kFeatures;
    for (std::uint64_t f = 0; f <= kFeatures; ++f) idx.cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(f * kBins));
    idx.cuts.cut_values.resize(kFeatures * kBins);
    for (std::size_t i = 0; i < idx.cuts.cut_values.size(); ++i) idx.cuts.cut_values[i] = float(i % kBins);
    idx.cuts.feature_types.assign(kFeatures, 0);
    tervane::data::UninitVector<std::uint16_t> rows(kRows * kFeatures), cols(kRows * kFeatures);
    for (std::uint64_t r = 0; r < kRows; ++r) {
      for (std::uint64_t f = 0; f < kFeatures; ++f) {
        const auto code = static_cast<std::uint16_t>(f * kBins + gen() % kBins);
        rows[r * kFeatures + f] = code;
        cols[f * kRows + r] = code;
      }
    }
    idx.row_bins.codes = std::move(rows);
    idx.column_bins.layout = tervane::data::ColumnLayout::Dense;
    idx.column_bins.codes.codes = std::move(cols);
    idx.row_offsets.resize(kRows + 1);
    for (std::uint64_t r = 0; r <= kRows; ++r) idx.row_offsets[r] = r * kFeatures;

    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> pos(0.05f, 1.0f);
    out.grads.resize(kRows);
    for (auto& g : out.grads) g = {normal(gen), pos(gen)};
    for (std::uint64_t r = 0; r < kRows; ++r) {
      out.root.push_back(static_cast<std::uint32_t>(r));
      if (gen() & 1) out.scattered.push_back(static_cast<std::uint32_t>(r));
    }
    out.quant = histogram::QuantizedGradients::quantize(out.grads, 4, true, 7);
    return out;
  }();
  return d;
}

ThreadPool& pool_of(std::size_t n) {
  static std::map<std::size_t, std::shared_ptr<ThreadPool>> pools;
  auto& p = pools[n];
  if (!p) p = ThreadPool::build(n);
  return *p;
}

const std::vector<std::uint32_t>& rows_of(const Data& d, std::int64_t kind) {
  return kind == 0 ? d.root : d.scattered;
}

void report(benchmark::State& state, std::size_t rows, double bytes_per_row, double partial_bytes) {
  const double cells = double(rows) * kFeatures;
  state.counters["ns_per_cell"] =
      benchmark::Counter(cells * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["GB/s"] = benchmark::Counter(double(rows) * bytes_per_row * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["partials_KiB"] = partial_bytes / 1024.0;
}

double value_bytes(std::int64_t kind, double value) {
  return kFeatures * 2 + value * (kind == 0 ? kFeatures / 4 : 1);
}

// By-feature tasks (4 features each here) sum into task-local cells, at most one per thread
// at a time.
double task_cells(std::size_t threads, double cell_bytes) {
  return threads < 2 ? 0 : double(std::min<std::size_t>(threads, kFeatures / 4)) * 4 * kBins * cell_bytes;
}

// Partial histograms of the float row-block path: one per block of a wave.
double float_partials(std::size_t n, std::size_t threads, bool blocks) {
  if (!blocks) return task_cells(threads, sizeof(GradStats));
  const std::size_t units = n >> 12;
  return double(std::min(threads, units)) * kFeatures * kBins * sizeof(GradStats);
}

// Quantized: the serial path's 32-bit scratch, the by-feature tasks' cells, or the row chunks
// with their cells and scratch.
double quant_partials(std::size_t n, std::size_t threads, bool chunks, std::uint64_t bound) {
  const double bins = double(kFeatures * kBins);
  if (threads < 2) return histogram::quant_width(n, bound) == histogram::QuantWidth::I32 ? 0 : bins * 4;
  if (!chunks) return task_cells(threads, histogram::quant_width(n, bound) == histogram::QuantWidth::I32 ? 4 : 8);
  const std::size_t m = std::min<std::size_t>(n >> 12, threads);
  const std::size_t s = (n + m - 1) / m;
  const auto w = histogram::quant_width(s, bound);
  const double cell = w == histogram::QuantWidth::I32 ? 4 : w == histogram::QuantWidth::I64 ? 8 : 16;
  return double(m) * bins * (cell + (w == histogram::QuantWidth::I32 ? 0 : 4));
}

void BM_Float(benchmark::State& state) {
  const Data& d = data();
  const auto& rows = rows_of(d, state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  std::vector<GradStats> out(d.index.total_bins());
  const histogram::CpuBackend backend;
  pool_of(threads).install([&] {
    backend.build(d.index, rows, d.grads, out);  // warm-up
    for (auto _ : state) {
      backend.build(d.index, rows, d.grads, out);
      benchmark::DoNotOptimize(out.data());
    }
  });
  report(state, rows.size(), value_bytes(state.range(0), 8), float_partials(rows.size(), threads, state.range(0) == 1));
}

void BM_Quant(benchmark::State& state) {
  const Data& d = data();
  const auto& rows = rows_of(d, state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  pool_of(threads).install([&] {
    benchmark::DoNotOptimize(d.quant.build(d.index, rows));
    for (auto _ : state) benchmark::DoNotOptimize(d.quant.build(d.index, rows));
  });
  report(state, rows.size(), value_bytes(state.range(0), 4),
         quant_partials(rows.size(), threads, state.range(0) == 1, d.quant.bound));
}

// Quantizing a tree's gradients and turning one histogram back into sums.
void BM_Quantize(benchmark::State& state) {
  const Data& d = data();
  const auto threads = static_cast<std::size_t>(state.range(0));
  pool_of(threads).install([&] {
    for (auto _ : state) benchmark::DoNotOptimize(histogram::QuantizedGradients::quantize(d.grads, 4, true, 7));
  });
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ReadBandwidth(benchmark::State& state) {
  const Data& d = data();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto codes = d.index.column_bins.codes.u16();
  pool_of(threads).install([&] {
    for (auto _ : state) {
      const std::uint64_t sum = tervane::parallel::parallel_reduce(
          0, codes.size(), std::size_t{1} << 18, std::uint64_t{0},
          [&](std::size_t lo, std::size_t hi) {
            std::uint64_t s = 0;
            for (std::size_t i = lo; i < hi; ++i) s += codes[i];
            return s;
          },
          [](std::uint64_t a, std::uint64_t b) { return a + b; });
      benchmark::DoNotOptimize(sum);
    }
  });
  state.counters["GB/s"] = benchmark::Counter(double(codes.size_bytes()) * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// On a shared machine the fastest of several repetitions is the figure to compare:
// --benchmark_repetitions=N adds a "min" row beside mean and median.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Args: (0 root | 1 scattered, threads); 4 threads shows the trend between 1 and 8.
BENCHMARK(BM_Float)
    ->ArgsProduct({{0, 1}, {1, 4, 8}})
    ->UseRealTime()
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quant)
    ->ArgsProduct({{0, 1}, {1, 4, 8}})
    ->UseRealTime()
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quantize)->Arg(1)->Arg(8)->UseRealTime()->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBandwidth)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
