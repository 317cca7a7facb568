// Gradient throughput of squared error, logistic and Tweedie on 10M rows, in bytes of
// buffers touched (margins and labels read, gradient cells written: 16 bytes a row),
// beside a plain copy of the same bytes on the same pool.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "objective/loss.h"
#include "objective/objective.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "pool_cache.h"

namespace {

using tervane::bench::shared_pool;
using namespace tervane;

constexpr std::size_t kRows = 10'000'000;
// Two float buffers are read and one GradPair buffer is written for each row. With an 8-byte
// GradPair this is 16 bytes a row, or 160 MB per iteration over 10M rows.
constexpr std::size_t kBytesPerRow = 2 * sizeof(float) + sizeof(GradPair);

struct Data {
  std::vector<float> preds, labels;
  std::vector<GradPair> out;
  std::vector<char> src, dst;  // the copy's bytes: 8 read and 8 written a row
};

const Data& data() {
  // The data is built once from seed 1. Margins fall in [-4, 4), and each label is 1 with
  // probability 0.3, otherwise 0.
  static const Data d = [] {
    Data d;
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> margin(-4.0f, 4.0f);
    std::bernoulli_distribution coin(0.3);
    d.preds.resize(kRows);
    d.labels.resize(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      d.preds[i] = margin(gen);
      d.labels[i] = coin(gen) ? 1.0f : 0.0f;
    }
    // The output and copy buffers are filled in advance, so their pages are already touched before
    // the timed loop.
    d.out.assign(kRows, GradPair{1.0f, 1.0f});
    d.src.assign(kRows * 8, 1);
    d.dst.assign(kRows * 8, 2);
    return d;
  }();
  return d;
}

void gradient(benchmark::State& state, const char* name) {
  Data& d = const_cast<Data&>(data());
  objective::ObjectiveParts parts;
  // The Tweedie variance power is set on the parts for every objective name that uses this
  // function.
  parts.tweedie_variance_power = 1.5;
  const auto loss = objective::build_loss(*objective::Objective::from_parts(name, parts), {});
  const auto p = shared_pool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The pool comes from the thread-count argument, and the gradient runs inside it with no
    // weights.
    p->install([&] { loss->gradient(d.preds, d.labels, std::nullopt, d.out); });
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  // Every objective is credited the same 16 bytes a row, which lets its rate be compared directly
  // with the copy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kBytesPerRow));
}

// The copy moves 8 bytes a row from src to dst, 8 read and 8 written. That matches the gradient's
// 16 bytes a row over the same pool.
void copy(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  const auto p = shared_pool(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kChunk = 8192 * 8;  // the gradient's chunk, in bytes of input
  for (auto _ : state) {
    p->install([&] {
      // The range covers every byte of src. Each callback copies its own [b, e) slice, so no two
      // callbacks write the same bytes.
      parallel::parallel_for(0, d.src.size(), kChunk, [&](std::size_t b, std::size_t e) {
        std::memcpy(d.dst.data() + b, d.src.data() + b, e - b);
      });
    });
    benchmark::DoNotOptimize(d.dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kBytesPerRow));
}

void squared_error(benchmark::State& s) { gradient(s, "reg:squarederror"); }
void logistic(benchmark::State& s) { gradient(s, "binary:logistic"); }
void tweedie(benchmark::State& s) { gradient(s, "reg:tweedie"); }

// Each benchmark runs at 1 and 8 threads, measured in wall time.
BENCHMARK(copy)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(squared_error)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(logistic)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tweedie)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
