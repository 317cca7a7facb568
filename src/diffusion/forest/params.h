#pragma once
// The forest diffusion model's fit configuration, its table encoding (column kinds, the
// one-hot coding of categories with the first as reference, the per-column scale into
// [-1, 1]), the noise-level grid and its coefficients, and the counter-based random
// streams that fitting and sampling share.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"

namespace tervane::diffusion::forest {

struct ForestMethod {
  enum class Kind : std::uint8_t { Flow, Diffusion };
  Kind kind = Kind::Flow;
  double beta_min = 0.1;  // diffusion only
  double beta_max = 8.0;
  friend bool operator==(const ForestMethod&, const ForestMethod&) = default;

  bool diffusion() const noexcept { return kind == Kind::Diffusion; }
  // The VP schedule's checks, InvalidParameter under `method`; flow has none.
  void validate() const;
  // B(t), the integrated rate of the VP SDE.
  double integral(double t) const noexcept {
    return beta_min * t + t * (t * ((beta_max - beta_min) * 0.5));
  }
  double rate(double t) const noexcept { return beta_min + (beta_max - beta_min) * t; }
};

enum class ColumnKind : std::uint8_t { Continuous = 0, Integer = 1, Categorical = 2 };

struct Column {
  ColumnKind kind = ColumnKind::Continuous;
  double min = 0.0;
  double max = 0.0;
  std::vector<double> categories;  // categorical only: ascending, distinct
  friend bool operator==(const Column&, const Column&) = default;

  // Encoded columns: one, or one per category after the first.
  std::uint64_t width() const noexcept {
    if (kind != ColumnKind::Categorical) return 1;
    return categories.empty() ? 0 : categories.size() - 1;
  }
};

struct Scale {
  double min = 0.0;
  double range = 1.0;
  friend bool operator==(const Scale&, const Scale&) = default;

  double scale(double x) const noexcept { return (x - min) * 2.0 / range - 1.0; }
  double unscale(double x) const noexcept { return min + ((range * (x + 1.0)) * 0.5); }
};

struct NoiseLevels {
  std::uint64_t n_t = 2;
  friend bool operator==(const NoiseLevels&, const NoiseLevels&) = default;

  // InvalidParameter `n_t` below 2.
  static NoiseLevels try_from(std::uint64_t n_t);
  double time(std::uint64_t i) const noexcept {
    return static_cast<double>(i) * 0.999 / static_cast<double>(n_t - 1) + 0.001;
  }
};

// x_t = alpha x + sigma eps at time t.
struct Coefficients {
  double alpha;
  double sigma;
};
Coefficients coefficients(const ForestMethod& method, double t) noexcept;

// The training set of both presets: the defaults with max_depth 7, lambda 0 and hist.
config::TrainingParams preset_training();

struct ForestParams {
  ForestMethod method;
  NoiseLevels n_t{50};
  std::uint64_t duplicate_k = 100;
  std::optional<std::vector<ColumnKind>> column_kinds;
  config::TrainingParams training = preset_training();
  std::uint64_t num_boost_round = 100;
  std::uint64_t seed = 0;

  void validate() const;
};

// ---- random streams ----

enum class Stream : std::uint32_t {
  TrainingNoise = 0xF0E50001,
  Prior = 0xF0E50002,
  ReverseStep = 0xF0E50003,
  KnownNoise = 0xF0E50004,
  Jump = 0xF0E50005,
  Label = 0xF0E50006,
};

// SplitMix64 output for the state x.
std::uint64_t sm(std::uint64_t x) noexcept;
inline double uniform(std::uint64_t w) noexcept { return static_cast<double>(w >> 11) * 0x1p-53; }
inline std::uint64_t stream_key(std::uint64_t seed, Stream tag) noexcept {
  return sm(seed ^ static_cast<std::uint64_t>(tag));
}
// Draw d of row r under key k; any draw can be recomputed alone.
double gaussian(std::uint64_t key, std::uint64_t row, std::uint64_t draw) noexcept;

// InvalidData for metadata the model cannot use; one label column passes as class labels.
void refuse_metadata(const data::DMatrix& data);

namespace encoding {

// `rows` holds the kept rows, row-major float64, `n_cols` per row.
std::vector<Column> describe_columns(std::span<const ColumnKind> kinds, std::span<const double> rows,
                                     std::uint64_t n_cols);
std::uint64_t encoded_width(std::span<const Column> columns) noexcept;
void encode_row(std::span<const Column> columns, std::span<const float> row, std::span<double> out);

}  // namespace encoding

}  // namespace tervane::diffusion::forest
