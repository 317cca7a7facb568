// End-to-end training: dataset construction plus 100 boosting rounds (depth 6, eta 0.1,
// 256 bins) on 1,000,000 x 32 dense float32 rows, regression or binary classification.
// A plain driver (not Google Benchmark) so that each configuration runs in a process of its
// own and its peak memory can be read; compare_train.py runs it beside XGBoost and LightGBM.
//
//   bench_train --task reg|bin --threads T [--rounds 100] [--repeats 3]
//               [--x rows.f32 --y labels.f32 --rows N]
//
// Without --x/--y the rows are generated here. Prints one JSON object per repeat
// ({"construct": s, "train": s, "loss": l}) and finally {"peak_rss_mib": m}.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "model/model.h"
#include "train_recipe.h"
#include "training/trainer.h"

namespace {

using tervane::bench::generate;
using tervane::bench::labels_for;
using tervane::bench::recipe_params;
using tervane::data::DMatrix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCols = tervane::bench::kRecipeCols;

std::vector<float> load(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::vector<float> v(static_cast<std::size_t>(bytes) / sizeof(float));
  if (std::fread(v.data(), sizeof(float), v.size(), f) != v.size()) throw std::runtime_error("short read of " + path);
  std::fclose(f);
  return v;
}

double loss_of(const std::string& task, const std::vector<float>& pred, const std::vector<float>& y) {
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (task == "reg") {
      const double d = static_cast<double>(pred[i]) - y[i];
      sum += d * d;
    } else {
      const double p = std::min(std::max(static_cast<double>(pred[i]), 1e-15), 1.0 - 1e-15);
      sum -= y[i] != 0.0f ? std::log(p) : std::log(1.0 - p);
    }
  }
  const double mean = sum / static_cast<double>(y.size());
  return task == "reg" ? std::sqrt(mean) : mean;
}

}  // namespace

int main(int argc, char** argv) {
  std::string task = "reg", growth = "depth6", xp, yp;
  std::uint64_t threads = 8, rounds = 100, repeats = 3, rows = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--task") task = value;
    else if (key == "--threads") threads = std::stoull(value);
    else if (key == "--growth") growth = value;
    else if (key == "--rounds") rounds = std::stoull(value);
    else if (key == "--repeats") repeats = std::stoull(value);
    else if (key == "--rows") rows = std::stoull(value);
    else if (key == "--x") xp = value;
    else if (key == "--y") yp = value;
    else throw std::runtime_error("unknown argument " + key);
  }
  std::vector<float> x, y;
  if (!xp.empty()) {
    x = load(xp);
    y = load(yp);
    rows = y.size();
  } else {
    generate(rows, x, y);
  }
  labels_for(task, y);

  tervane::config::TrainingParams params = recipe_params(task, threads);
  if (growth == "leaves255") {
    params.grow_policy = tervane::config::GrowPolicy::Lossguide;
    params.max_depth = 0;
    params.max_leaves = 255;
    params.validate();
  } else if (growth != "depth6") {
    throw std::runtime_error("unknown growth " + growth);
  }

  for (std::uint64_t rep = 0; rep < repeats; ++rep) {
    const auto t0 = Clock::now();
    const DMatrix d = DMatrix::from_dense_with_missing(x, rows, kCols, NAN).with_label_matrix(y, 1);
    const auto t1 = Clock::now();
    const tervane::model::BoostedModel model = tervane::training::train(params, d, rounds);
    const auto t2 = Clock::now();
    const auto pred = model.predict(d, tervane::model::Iterations::best());
    std::printf("{\"construct\": %.6f, \"train\": %.6f, \"loss\": %.8f}\n",
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                loss_of(task, pred.values, y));
    std::fflush(stdout);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"peak_rss_mib\": %.1f}\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
