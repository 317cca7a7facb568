// EBM training (`booster = ebm`) on Friedman-1 rows generated here: 20 uniform features (5 with
// signal, x0 and x1 interacting), unit label noise, 8 outer bags with bag fraction 0.85, 3-leaf
// lossguide term trees, eta 0.05, 256 bins: the settings of compare_ebm.py, in one process so
// that the training can be profiled without the Python layer.
//
//   bench_ebm [--rows 160000] [--threads 8] [--rounds 100] [--interactions 10] [--repeats 1]
//
// Prints one JSON object per repeat ({"train": s, "rmse": training RMSE}).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/xgboost/pipeline.h"
#include "data/dmatrix.h"
#include "json/parse.h"
#include "model/model.h"
#include "rng.h"
#include "training/trainer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kCols = 20;

void friedman(std::uint64_t rows, std::vector<float>& x, std::vector<float>& y) {
  tervane::Rng rng(30);
  x.resize(rows * kCols);
  y.resize(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* v = &x[r * kCols];
    for (std::uint64_t c = 0; c < kCols; ++c) v[c] = static_cast<float>(rng.next_f64());
    y[r] = static_cast<float>(10.0 * std::sin(std::numbers::pi * v[0] * v[1]) + 20.0 * (v[2] - 0.5) * (v[2] - 0.5) +
                              10.0 * v[3] + 5.0 * v[4] + rng.normal_pair().first);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t rows = 160000, threads = 8, rounds = 100, interactions = 10, repeats = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::uint64_t value = std::stoull(argv[i + 1]);
    if (key == "--rows") rows = value;
    else if (key == "--threads") threads = value;
    else if (key == "--rounds") rounds = value;
    else if (key == "--interactions") interactions = value;
    else if (key == "--repeats") repeats = value;
    else throw std::runtime_error("unknown argument " + key);
  }
  std::vector<float> x, y;
  friedman(rows, x, y);
  const std::string map =
      R"({"booster": "ebm", "ebm_outer_bags": 8, "ebm_bag_fraction": 0.85, "eta": 0.05, "grow_policy": "lossguide",
          "max_leaves": 3, "max_depth": 0, "max_bin": 256, "min_child_weight": 0.0, "lambda": 0.0, "seed": 1,
          "ebm_interactions": )" +
      std::to_string(interactions) + R"(, "nthread": )" + std::to_string(threads) + "}";
  const tervane::config::TrainingParams params =
      tervane::config::xgboost::from_xgboost(tervane::json::parse(map).as_object());
  const tervane::data::DMatrix d = tervane::data::DMatrix::from_dense_vec(std::vector<float>(x), rows, kCols).with_label_matrix(y, 1);
  for (std::uint64_t rep = 0; rep < repeats; ++rep) {
    const auto t0 = Clock::now();
    const tervane::model::BoostedModel model = tervane::training::train(params, d, rounds);
    const auto t1 = Clock::now();
    const auto pred = model.predict(d, tervane::model::Iterations::best());
    double sum = 0.0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const double e = static_cast<double>(pred.values[r]) - y[r];
      sum += e * e;
    }
    std::printf("{\"train\": %.6f, \"rmse\": %.6f}\n", std::chrono::duration<double>(t1 - t0).count(),
                std::sqrt(sum / static_cast<double>(rows)));
    std::fflush(stdout);
  }
  return 0;
}
