// Multiclass and ranking gradients: softmax over 1,000,000 rows x 10 classes (time per
// cell, beside a copy that touches the same bytes: margins read, cells written) and
// LambdaMART NDCG over 100,000 queries of 50 documents. Argument: threads.
#include <benchmark/benchmark.h>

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

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kClasses = 10;
constexpr std::size_t kQueries = 100'000;
constexpr std::size_t kDocs = 50;

struct Multiclass {
  std::vector<float> preds, labels;
  std::vector<GradPair> out;
};

// The data is built once from seed 1: 1,000,000 x 10 = 10,000,000 margins drawn from N(0, 2), and
// one class label in 0 to 9 per row, stored as a float.
Multiclass& multiclass() {
  static Multiclass d = [] {
    Multiclass d;
    std::mt19937 gen(1);
    std::normal_distribution<float> margin(0.0f, 2.0f);
    std::uniform_int_distribution<int> cls(0, kClasses - 1);
    d.preds.resize(kRows * kClasses);
    for (float& m : d.preds) m = margin(gen);
    d.labels.resize(kRows);
    for (float& y : d.labels) y = static_cast<float>(cls(gen));
    // The output is filled in advance, so its pages are touched before any timing.
    d.out.assign(kRows * kClasses, GradPair{1.0f, 1.0f});
    return d;
  }();
  return d;
}

struct Ranking {
  std::vector<float> preds, labels;
  data::GroupInfo groups;
  std::vector<GradPair> out;
};

Ranking& ranking() {
  // Query q covers documents [q x 50, (q+1) x 50). Each document has a N(0, 1) score and a grade
  // from 0 to 4.
  static Ranking d = [] {
    Ranking d;
    std::mt19937 gen(2);
    std::normal_distribution<float> score(0.0f, 1.0f);
    std::uniform_int_distribution<int> grade(0, 4);
    d.preds.resize(kQueries * kDocs);
    for (float& s : d.preds) s = score(gen);
    d.labels.resize(kQueries * kDocs);
    for (float& y : d.labels) y = static_cast<float>(grade(gen));
    // The group pointer holds kQueries + 1 boundaries: 0, 50, 100, up to 5,000,000. Its last entry
    // equals the row count.
    for (std::size_t q = 0; q <= kQueries; ++q) d.groups.group_ptr.push_back(q * kDocs);
    d.out.resize(kQueries * kDocs);
    return d;
  }();
  return d;
}

void softmax(benchmark::State& state) {
  Multiclass& d = multiclass();
  objective::ObjectiveParts parts;
  // num_class must match the 10 margins per row, because the margins and output are laid out as
  // rows x classes.
  parts.num_class = kClasses;
  const auto loss =
      objective::build_loss(*objective::Objective::from_parts("multi:softprob", parts), {});
  const auto p = shared_pool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    p->install([&] { loss->gradient(d.preds, d.labels, std::nullopt, d.out); });
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  // kIsRate divides cells by time, and kInvert turns that into seconds per cell. The value is
  // printed with an SI suffix, so 1.5n means 1.5 ns a cell.
  state.counters["ns_per_cell"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRows * kClasses),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same bytes as the softmax gradient: every margin read, every cell written.
void softmax_copy(benchmark::State& state) {
  Multiclass& d = multiclass();
  const auto p = shared_pool(static_cast<std::size_t>(state.range(0)));
  // Each chunk holds 8,192 rows of 10 cells.
  constexpr std::size_t kChunk = 8192 * kClasses;
  for (auto _ : state) {
    p->install([&] {
      parallel::parallel_for(0, d.preds.size(), kChunk, [&](std::size_t b, std::size_t e) {
        // Each margin is written into both halves of its pair, so every margin is read and every
        // cell is written, as in softmax.
        for (std::size_t i = b; i < e; ++i) d.out[i] = GradPair{d.preds[i], d.preds[i]};
      });
    });
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_cell"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRows * kClasses),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void lambdamart_ndcg(benchmark::State& state) {
  Ranking& d = ranking();
  objective::ObjectiveParts parts;  // 32 pairs per sample
  const auto loss =
      objective::build_loss(*objective::Objective::from_parts("rank:ndcg", parts), {});
  const auto p = shared_pool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The grouped entry point receives the query boundaries. No rate counter is set here, so only
    // time is reported.
    p->install(
        [&] { loss->gradient_grouped(d.preds, d.labels, std::nullopt, &d.groups, d.out); });
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
}

// Each benchmark runs at 1 and 8 threads, measured in wall time.
BENCHMARK(softmax_copy)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(softmax)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lambdamart_ndcg)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
