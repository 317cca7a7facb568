// GPU node histograms against the CPU backend on a 1,000,000 x 32 dense index with 256
// bins per feature (u16 codes, complete feature-major columns) and dyadic gradients (exact,
// so every node of at least 8192 rows goes to the GPU), on whatever adapter is present (the
// "adapter" line of the context). The pool has 8 threads.
//
//   BM_Cpu/root, BM_Cpu/half  the CPU backend: all rows / a random half, ascending
//   BM_Gpu/root, BM_Gpu/half  the GPU backend on staged gradients
//   BM_Stage                  staging one tree's gradients (domains, fixed values, upload)
//
// Target: staging at most half the CPU root build. GPU-side times are for the record only
// where the adapter is lavapipe, the CPU Vulkan driver.
// Run: gpu_hist --benchmark_repetitions=5 (the "min" rows are the figures to compare).
// Whole training runs on the backend, "wgpu" against "cpu": gpu_train.cpp.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/context.h"
#include "backend/wgpu_hist.h"
#include "data/ghist_index.h"
#include "grad_pair.h"
#include "parallel/thread_pool.h"
#include "tree/grad_stats.h"
#include "tree/histogram/backend.h"

namespace {

using tervane::GradPair;
using tervane::data::GHistIndex;
using tervane::parallel::ThreadPool;
using tervane::tree::GradStats;
namespace backend = tervane::backend;

constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kFeatures = 32;
constexpr std::uint32_t kBins = 256;
constexpr std::size_t kThreads = 8;

struct Data {
  GHistIndex index;
  std::vector<GradPair> grads;
  std::vector<std::uint32_t> root;
  std::vector<std::uint32_t> half;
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
    // Dyadic: multiples of 2^-10 below 4 in magnitude, hessians multiples of 2^-8 in (0, 1].
    out.grads.resize(kRows);
    for (auto& g : out.grads) {
      g = {static_cast<float>(static_cast<int>(gen() % 8192) - 4096) / 1024.0f,
           static_cast<float>(1 + gen() % 256) / 256.0f};
    }
    for (std::uint64_t r = 0; r < kRows; ++r) {
      out.root.push_back(static_cast<std::uint32_t>(r));
      if (gen() & 1) out.half.push_back(static_cast<std::uint32_t>(r));
    }
    return out;
  }();
  return d;
}

ThreadPool& pool() {
  static const std::shared_ptr<ThreadPool> p = ThreadPool::build(kThreads);
  return *p;
}

// The backend with the benchmark's gradients staged, or null without an adapter.
backend::WgpuHistBackend* gpu() {
  static const std::unique_ptr<backend::WgpuHistBackend> b = []() -> std::unique_ptr<backend::WgpuHistBackend> {
    if (!std::holds_alternative<const backend::Context*>(backend::Context::shared())) return nullptr;
    return pool().install([] {
      auto made = backend::WgpuHistBackend::create(data().index);
      made->prepare(data().index, data().grads);
      return made;
    });
  }();
  return b.get();
}

const std::vector<std::uint32_t>& rows_of(std::int64_t kind) { return kind == 0 ? data().root : data().half; }

void per_cell(benchmark::State& state, std::size_t rows) {
  state.counters["ns_per_cell"] = benchmark::Counter(double(rows) * kFeatures * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_Cpu(benchmark::State& state) {
  const auto& rows = rows_of(state.range(0));
  std::vector<GradStats> out(data().index.total_bins());
  const tervane::tree::histogram::CpuBackend cpu;
  pool().install([&] {
    cpu.build(data().index, rows, data().grads, out);
    for (auto _ : state) {
      cpu.build(data().index, rows, data().grads, out);
      benchmark::DoNotOptimize(out.data());
    }
  });
  per_cell(state, rows.size());
}

void BM_Gpu(benchmark::State& state) {
  backend::WgpuHistBackend* b = gpu();
  if (b == nullptr) {
    state.SkipWithError("no GPU adapter");
    return;
  }
  const auto& rows = rows_of(state.range(0));
  std::vector<GradStats> out(data().index.total_bins());
  const backend::HistStats before = b->stats();
  pool().install([&] {
    for (auto _ : state) {
      b->build(data().index, rows, data().grads, out);
      benchmark::DoNotOptimize(out.data());
    }
  });
  const backend::HistStats after = b->stats();
  const double builds = double(after.gpu_nodes + after.cpu_nodes - before.gpu_nodes - before.cpu_nodes);
  state.counters["gpu_share"] = builds > 0 ? double(after.gpu_nodes - before.gpu_nodes) / builds : 0.0;
  state.counters["KiB_up"] = double(after.bytes_up - before.bytes_up) / 1024.0 / std::max(builds, 1.0);
  state.counters["KiB_down"] = double(after.bytes_down - before.bytes_down) / 1024.0 / std::max(builds, 1.0);
  per_cell(state, rows.size());
}

void BM_Stage(benchmark::State& state) {
  backend::WgpuHistBackend* b = gpu();
  if (b == nullptr) {
    state.SkipWithError("no GPU adapter");
    return;
  }
  pool().install([&] {
    for (auto _ : state) b->stage(data().grads, true);
  });
  state.SetItemsProcessed(state.iterations() * kRows);
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Arg: 0 root, 1 half.
BENCHMARK(BM_Cpu)->Arg(0)->Arg(1)->UseRealTime()->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gpu)->Arg(0)->Arg(1)->UseRealTime()->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage)->UseRealTime()->ComputeStatistics("min", fastest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto got = backend::Context::shared();
  if (const auto* ctx = std::get_if<const backend::Context*>(&got)) {
    benchmark::AddCustomContext("adapter", (*ctx)->adapter_name());
  } else {
    benchmark::AddCustomContext("adapter", "none (" + std::get<std::string>(got) + ")");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
