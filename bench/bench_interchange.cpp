// Loading and saving peer model files: XGBoost JSON and UBJSON documents and LightGBM
// text. The files come from bench/compare_interchange.py, which trains the models with the
// peers and passes their directory in TERVANE_BENCH_MODELS (xgboost.json, xgboost.ubj,
// lightgbm.txt). Throughput is the file size per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "model/io.h"
#include "model/model.h"

namespace {

using tervane::model::BoostedModel;
using tervane::model::io::ModelFormat;

// Returns an empty string when TERVANE_BENCH_MODELS is unset. A file that cannot be opened or is
// empty also comes back empty, because inserting an unopened stream's buffer copies no characters.
// Binary mode keeps UBJSON bytes unchanged.
std::string read_model(const char* name) {
  const char* dir = std::getenv("TERVANE_BENCH_MODELS");
  if (dir == nullptr) return {};
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void load(benchmark::State& state, const char* file, ModelFormat format) {
  const std::string bytes = read_model(file);
  // One empty check covers all three cases: variable unset, file missing and file empty. Each of
  // them skips the benchmark instead of timing a decode of nothing.
  if (bytes.empty()) {
    state.SkipWithError("set TERVANE_BENCH_MODELS to the directory of bench/compare_interchange.py's models");
    return;
  }
  for (auto _ : state) {
    const BoostedModel m = tervane::model::io::decode(bytes, format);
    // Touching the decoded trees keeps the compiler from dropping the decode. The whole file is
    // decoded again on every iteration.
    benchmark::DoNotOptimize(m.trees().data());
  }
  // Credits the input file size once per iteration, so the reported rate is file bytes per second.
  // For example, a 2 MB file over 100 iterations counts as 200 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void save(benchmark::State& state, ModelFormat format) {
  // Both save benchmarks start from the XGBoost JSON file, whichever format they write.
  const std::string bytes = read_model("xgboost.json");
  if (bytes.empty()) {
    state.SkipWithError("set TERVANE_BENCH_MODELS to the directory of bench/compare_interchange.py's models");
    return;
  }
  // The decode runs once, before the timed loop, so only the encode is measured.
  const BoostedModel m = tervane::model::io::decode(bytes, ModelFormat::XgboostJson);
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string out = m.encode(format);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The rate here uses the size of the encoded output, not the size of the JSON that was read. It
  // is taken from the last iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
  state.counters["bytes"] = static_cast<double>(size);
}

BENCHMARK_CAPTURE(load, xgboost_json, "xgboost.json", ModelFormat::XgboostJson)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, xgboost_ubjson, "xgboost.ubj", ModelFormat::XgboostUbjson)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, xgboost_json, ModelFormat::XgboostJson)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, xgboost_ubjson, ModelFormat::XgboostUbjson)->Unit(benchmark::kMillisecond);
// The LightGBM text format is only loaded. No save is registered for it.
BENCHMARK_CAPTURE(load, lightgbm, "lightgbm.txt", ModelFormat::LightgbmText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
