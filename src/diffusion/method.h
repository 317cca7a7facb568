#pragma once
// The conditional diffusion model's configuration: the noising method (score SDEs or
// flow-matching paths), the coefficients of every SDE and path at a time t, the fit
// configuration with its presets, and every check of them. Fitting, sampling and the
// checks all read the coefficients from here, so they agree to the bit.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "config/params.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::diffusion {

// Times run over [kTimeMin, 1]: the data end near 0, the noise end at 1.
inline constexpr double kTimeMin = 1e-5;
inline constexpr double kTimeSpan = 0.99999;  // 1 - kTimeMin
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kHalfMaxDouble = 8.988465674311579e307;

struct Sde {
  enum class Kind : std::uint8_t { VarianceExploding, VariancePreserving, SubVariancePreserving };
  Kind kind = Kind::VarianceExploding;
  double min = 0.01;  // sigma_min, or beta_min
  double max = 20.0;  // sigma_max, or beta_max
  friend bool operator==(const Sde&, const Sde&) = default;
};

struct Parameterization {
  enum class Kind : std::uint8_t { Noise, Edm };
  Kind kind = Kind::Noise;
  double sigma_data = 1.0;  // edm only
  friend bool operator==(const Parameterization&, const Parameterization&) = default;
};

struct TimeSampling {
  enum class Kind : std::uint8_t { Uniform, LogNoiseNormal };
  Kind kind = Kind::Uniform;
  double mean = 0.0;  // log_noise_normal only
  double std = 1.0;
  friend bool operator==(const TimeSampling&, const TimeSampling&) = default;

  void validate() const;
};

struct FlowPath {
  enum class Kind : std::uint8_t { Linear, Trigonometric, VariancePreserving };
  Kind kind = Kind::Linear;
  double beta_min = 0.1;  // variance_preserving only
  double beta_max = 20.0;
  friend bool operator==(const FlowPath&, const FlowPath&) = default;
};

enum class OdeSolver : std::uint8_t { Euler, Heun };

struct ScoreConfig {
  Sde sde;
  Parameterization parameterization;
  bool noise_level_feature = false;
  TimeSampling time_sampling;
  friend bool operator==(const ScoreConfig&, const ScoreConfig&) = default;
};

struct FlowMatchingConfig {
  FlowPath path;
  OdeSolver solver = OdeSolver::Euler;
  TimeSampling time_sampling;
  friend bool operator==(const FlowMatchingConfig&, const FlowMatchingConfig&) = default;
};

struct Method {
  std::variant<ScoreConfig, FlowMatchingConfig> value;
  friend bool operator==(const Method&, const Method&) = default;

  const ScoreConfig* score() const noexcept { return std::get_if<ScoreConfig>(&value); }
  const FlowMatchingConfig* flow() const noexcept { return std::get_if<FlowMatchingConfig>(&value); }
  const TimeSampling& time_sampling() const noexcept;
  // Columns after the features: the time, and ln s(t) for a score method that has it.
  std::uint64_t extra_columns() const noexcept;
  // The scale of the prior at t = 1: sigma_max for variance_exploding, else 1.
  double prior_scale() const noexcept;
  // ln of the noise scale at t: the curve log-normal time sampling inverts.
  double log_noise_scale(double t) const noexcept;

  void validate() const;
};

// ---- coefficients ----------------------------------------------------------------------

// x_t = a z + s eps; forward SDE dx = f x dt + g dW.
struct SdeAt {
  double a, s, f, g2;
};
SdeAt sde_at(const Sde& sde, double t) noexcept;

// x_t = alpha z + sigma eps; velocity alpha' z + sigma' eps.
struct PathAt {
  double alpha, sigma, d_alpha, d_sigma;
};
PathAt path_at(const FlowPath& path, double t) noexcept;

// (a + b) / 2 without overflow for large magnitudes.
double mid(double a, double b) noexcept;

// ---- fit configuration -------------------------------------------------------------------

struct ResidualizerParams {
  std::uint64_t folds = 5;
  config::TrainingParams training;
  std::uint64_t num_boost_round = 100;
};

struct EarlyStopping {
  std::uint64_t rounds = 50;
  double eval_fraction = 0.1;
};

// The regressor's training set shared by the presets.
config::TrainingParams preset_training();
// The residualizer's: the same with eta 0.05 and max_depth 6.
config::TrainingParams preset_residualizer_training();

// The default value is the "default" preset.
struct DiffusionParams {
  config::TrainingParams training = preset_training();
  Method method{ScoreConfig{Sde{Sde::Kind::VarianceExploding, 0.01, 20.0},
                            Parameterization{Parameterization::Kind::Edm, 1.0}, true,
                            TimeSampling{TimeSampling::Kind::LogNoiseNormal, -1.2, 1.2}}};
  std::optional<ResidualizerParams> residualizer =
      ResidualizerParams{5, preset_residualizer_training(), 100};
  std::uint64_t n_repeats = 30;
  std::uint64_t n_steps = 50;
  std::uint64_t num_boost_round = 3000;
  std::optional<EarlyStopping> early_stopping = EarlyStopping{};
  std::uint64_t seed = 0;

  static DiffusionParams treeffuser();
  // The first failing check as InvalidParameter.
  void validate() const;
};

// Lower and upper schedule parameters: each positive and finite, lower below upper.
void check_schedule(const char* name, double low, double high);
// TrainingParams::validate, then squared error with weight 1 and process_type default.
void validate_regressor_params(const char* name, const config::TrainingParams& training);
// A stored regressor's objective and shape; ModelFormat otherwise.
void check_regressor(std::string_view what, const model::BoostedModel& model, std::uint64_t n_features,
                     std::uint64_t n_outputs);

namespace process {

inline constexpr std::size_t kKnots = 1024;

// Piecewise-linear inverse of a monotone table of 1024 ascending knots.
double interpolate(std::span<const double> knots, std::span<const double> values, double x) noexcept;

}  // namespace process

}  // namespace tervane::diffusion
