// Training on the GPU histogram backend against the CPU: 100 boosting rounds (depth 6, eta 0.1,
// 256 bins) on 1,000,000 x 32 dense rows, the recipe of bench_train.cpp, with `device` "cpu"
// and "wgpu" in turn, on whatever adapter is present. The node histograms of gpu_hist.cpp
// are the kernels' own figures; this is what a whole run sees.
//
//   gpu_train [--task reg|bin] [--threads 8] [--rounds 100] [--rows 1000000] [--repeats 1]
//             [--per-round 0|1]
//
// Prints the adapter, then per run one JSON object: seconds, round times (first round, which
// includes binning and for "wgpu" the bin store's upload, and the median of the others),
// and for "wgpu" the GPU's share of the node histograms and the bytes sent up (bin store
// once, gradients per tree, row lists per node) and read down, per round. --per-round 1 adds
// one object per round. A "wgpu" run also says whether its model equals the "cpu" run's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "backend/context.h"
#include "backend/wgpu_hist.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "model/io.h"
#include "model/model.h"
#include "train_recipe.h"
#include "training/trainer.h"

namespace {

using tervane::bench::generate;
using tervane::bench::labels_for;
using tervane::bench::recipe_params;
using tervane::backend::HistStats;
using tervane::data::DMatrix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCols = tervane::bench::kRecipeCols;

struct Round {
  double ms = 0.0;
  HistStats stats;  // this round's share of the process counters
};

HistStats minus(const HistStats& a, const HistStats& b) {
  return {a.gpu_nodes - b.gpu_nodes, a.cpu_nodes - b.cpu_nodes, a.bytes_up - b.bytes_up,
          a.bytes_down - b.bytes_down};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

struct RunResult {
  std::string model;  // binary encoding
  double seconds = 0.0;
  std::vector<Round> rounds;
};

RunResult run(const tervane::config::TrainingParams& params, const DMatrix& d, std::uint64_t rounds) {
  RunResult out;
  const auto start = Clock::now();
  auto last = start;
  HistStats seen = tervane::backend::process_hist_stats();
  tervane::training::Trainer trainer(params, d, rounds);
  trainer.on_round([&](const tervane::training::RoundEval&) {
    const auto now = Clock::now();
    const HistStats stats = tervane::backend::process_hist_stats();
    out.rounds.push_back({std::chrono::duration<double, std::milli>(now - last).count(), minus(stats, seen)});
    last = now;
    seen = stats;
    return tervane::training::RoundAction::Continue;
  });
  const tervane::model::BoostedModel model = std::move(trainer).train().model;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.model = model.encode(tervane::model::io::ModelFormat::Binary);
  return out;
}

void report(const char* device, const RunResult& r, const std::string* cpu_model, bool per_round) {
  HistStats total;
  std::vector<double> later;
  for (std::size_t i = 0; i < r.rounds.size(); ++i) {
    const Round& x = r.rounds[i];
    total.gpu_nodes += x.stats.gpu_nodes;
    total.cpu_nodes += x.stats.cpu_nodes;
    total.bytes_up += x.stats.bytes_up;
    total.bytes_down += x.stats.bytes_down;
    if (i > 0) later.push_back(x.ms);
    if (per_round) {
      std::printf("{\"device\": \"%s\", \"round\": %zu, \"ms\": %.2f, \"gpu_nodes\": %llu, \"cpu_nodes\": %llu, "
                  "\"bytes_up\": %llu, \"bytes_down\": %llu}\n",
                  device, i, x.ms, static_cast<unsigned long long>(x.stats.gpu_nodes),
                  static_cast<unsigned long long>(x.stats.cpu_nodes),
                  static_cast<unsigned long long>(x.stats.bytes_up),
                  static_cast<unsigned long long>(x.stats.bytes_down));
    }
  }
  const double n = std::max<double>(1.0, static_cast<double>(r.rounds.size()));
  const double nodes = static_cast<double>(total.gpu_nodes + total.cpu_nodes);
  std::printf("{\"device\": \"%s\", \"seconds\": %.3f, \"first_round_ms\": %.1f, \"median_round_ms\": %.1f", device,
              r.seconds, r.rounds.empty() ? 0.0 : r.rounds[0].ms, median(later));
  if (cpu_model != nullptr) {
    const double first_up = r.rounds.empty() ? 0.0 : static_cast<double>(r.rounds[0].stats.bytes_up);
    std::printf(", \"gpu_share\": %.4f, \"nodes_per_round\": %.1f, \"MiB_up_first_round\": %.2f, "
                "\"MiB_up_per_later_round\": %.2f, \"KiB_down_per_round\": %.1f, \"same_model\": %s",
                nodes > 0 ? static_cast<double>(total.gpu_nodes) / nodes : 0.0, nodes / n, first_up / 1048576.0,
                (static_cast<double>(total.bytes_up) - first_up) / 1048576.0 / std::max(1.0, n - 1.0),
                static_cast<double>(total.bytes_down) / 1024.0 / n, r.model == *cpu_model ? "true" : "false");
  }
  std::printf("}\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string task = "reg";
  std::uint64_t threads = 8, rounds = 100, repeats = 1, rows = 1000000;
  bool per_round = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--task") task = value;
    else if (key == "--threads") threads = std::stoull(value);
    else if (key == "--rounds") rounds = std::stoull(value);
    else if (key == "--repeats") repeats = std::stoull(value);
    else if (key == "--rows") rows = std::stoull(value);
    else if (key == "--per-round") per_round = value != "0";
    else throw std::runtime_error("unknown argument " + key);
  }
  const auto got = tervane::backend::Context::shared();
  if (const auto* ctx = std::get_if<const tervane::backend::Context*>(&got)) {
    std::printf("adapter: %s\n", (*ctx)->adapter_name().c_str());
  } else {
    std::printf("adapter: none (%s)\n", std::get<std::string>(got).c_str());
    return 1;
  }
  std::vector<float> x, y;
  generate(rows, x, y);
  labels_for(task, y);
  const DMatrix d = DMatrix::from_dense_with_missing(x, rows, kCols, NAN).with_label_matrix(y, 1);

  const tervane::config::TrainingParams params = recipe_params(task, threads);
  tervane::config::TrainingParams gpu = params;
  gpu.device = tervane::config::Device::Wgpu;
  gpu.validate();

  for (std::uint64_t rep = 0; rep < repeats; ++rep) {
    const RunResult cpu = run(params, d, rounds);
    report("cpu", cpu, nullptr, per_round);
    report("wgpu", run(gpu, d, rounds), &cpu.model, per_round);
  }
  return 0;
}
