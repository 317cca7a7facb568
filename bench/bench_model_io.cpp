// Saving and loading a 1,000-tree depth-6 model (every tree full: 127 nodes) in the native
// binary format (sections, XXH64, zstd level 3) and the native JSON document. Throughput is
// the encoded size per second; the counters give the encoded sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/cpp/tree_testing.h"
#include "model/io.h"
#include "model/model.h"
#include "rng.h"

namespace {

using tervane::model::BoostedModel;
using tervane::model::io::ModelFormat;

// The model has 1,000 trees over 32 feature columns.
constexpr std::uint64_t kTrees = 1000;
constexpr std::uint64_t kCols = 32;

const BoostedModel& model() {
  // The model is built once from seed 42 out of 4,096 random rows. Each node's sum_hess is then
  // overwritten with a scaled random draw, so that value is also stored and encoded.
  static const BoostedModel m = [] {
    tervane::Rng rng(42);
    const std::vector<float> data = tervane::testing::random_data(rng, 4096, kCols);
    tervane::testing::RandomTreeOptions o;
    o.depth = 6;
    std::vector<tervane::tree::RegTree> trees;
    for (std::uint64_t i = 0; i < kTrees; ++i) {
      trees.push_back(tervane::testing::random_tree(rng, data, kCols, o));
      for (tervane::tree::Node& n : trees.back().nodes) n.sum_hess = rng.next_f32() * 100.0f;
    }
    return tervane::testing::model_of(std::move(trees), kCols);
  }();
  return m;
}

void save(benchmark::State& state, ModelFormat format) {
  const BoostedModel& m = model();
  std::size_t bytes = 0;
  // Each iteration encodes the full model. bytes keeps the size from the last encode, and that
  // size drives both the rate and the counter.
  for (auto _ : state) {
    const std::string out = m.encode(format);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void load(benchmark::State& state, ModelFormat format) {
  // The model is encoded once, outside the timing, so each load decodes exactly the bytes that the
  // save benchmark of the same format produces.
  const std::string bytes = model().encode(format);
  for (auto _ : state) {
    const BoostedModel m = tervane::model::io::decode(bytes, format);
    benchmark::DoNotOptimize(m.trees().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK_CAPTURE(save, binary, ModelFormat::Binary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, binary, ModelFormat::Binary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, json, ModelFormat::Json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, json, ModelFormat::Json)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
