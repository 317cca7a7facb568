/*
 * Computes the noise coefficients of each score SDE and flow path at a time t, the Method queries
 * built on them, the checks of methods and fit settings, the presets, and a fixed-size table
 * interpolation. Method::validate evaluates sde_at or path_at at kTimeMin and at 1 and rejects a
 * schedule whose scale, its log or its derivatives are not finite there. DiffusionParams::validate
 * checks the method first, then the regressor and residualizer settings, throwing at the first
 * failure.
 */
#include "diffusion/method.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "error.h"
#include "model/model.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::diffusion {
namespace {

bool positive_finite(double v) noexcept { return v > 0.0 && std::isfinite(v); }

[[noreturn]] void not_positive(const char* name, double v) {
  throw TervaneError::invalid_parameter(name, fmt::format("must be > 0, got {}", text::format_f64(v)));
}

bool all_finite(std::initializer_list<double> values) noexcept {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// ---- coefficients ----------------------------------------------------------------------

SdeAt sde_at(const Sde& sde, double t) noexcept {
  switch (sde.kind) {
    case Sde::Kind::VarianceExploding: {
      // Noise grows geometrically, sigma = min * (max / min)^t, with a = 1 and no drift; with min
      // 0.01 and max 20, t = 1 gives sigma 20 and s = sqrt(400 - 0.0001), and t = 0 gives s = 0.
      const double ratio = sde.max / sde.min;
      const double sigma = sde.min * std::pow(ratio, t);
      return SdeAt{1.0, std::sqrt(sigma * sigma - sde.min * sde.min), 0.0,
                   2.0 * sigma * sigma * std::log(ratio)};
    }
    case Sde::Kind::VariancePreserving:
    case Sde::Kind::SubVariancePreserving: {
      const double b0 = sde.min;
      const double b1 = sde.max;
      // big_b is the integral of the linear beta from 0 to t; with min 0.01 and max 20 it is
      // 10.005 at t = 1. expm1 keeps s accurate when big_b is tiny near t = 0.
      const double big_b = b0 * t + (b1 - b0) * t * t / 2.0;
      const double beta = b0 + (b1 - b0) * t;
      const double a = std::exp(-big_b / 2.0);
      if (sde.kind == Sde::Kind::VariancePreserving) {
        return SdeAt{a, std::sqrt(-std::expm1(-big_b)), -beta / 2.0, beta};
      }
      // The sub-variance-preserving scale is 1 - exp(-big_b) with no square root, and its g2 is
      // beta damped by 1 - exp(-2 big_b).
      return SdeAt{a, -std::expm1(-big_b), -beta / 2.0, beta * -std::expm1(-2.0 * big_b)};
    }
  }
  __builtin_unreachable();
}

PathAt path_at(const FlowPath& path, double t) noexcept {
  switch (path.kind) {
    case FlowPath::Kind::Linear:
      return PathAt{1.0 - t, t, -1.0, 1.0};
    case FlowPath::Kind::Trigonometric: {
      const double theta = t * kHalfPi;
      return PathAt{std::cos(theta), std::sin(theta), -kHalfPi * std::sin(theta), kHalfPi * std::cos(theta)};
    }
    case FlowPath::Kind::VariancePreserving: {
      const double b0 = path.beta_min;
      const double span = path.beta_max - b0;
      // lambda is half the integral of beta, so alpha = exp(-lambda / 2) and sigma = sqrt(1 -
      // exp(-lambda)), clamped to [0, 1] against rounding. h is the derivative of lambda, halved
      // term by term when a term nears the double limit; d_sigma divides by at least 1e-12 so
      // sigma = 0 stays finite.
      const double lambda = b0 * t / 2.0 + span * t * t / 4.0;
      const double h = std::fabs(t * span) <= kHalfMaxDouble && std::fabs(b0) <= kHalfMaxDouble
                           ? (b0 + t * span) * 0.5
                           : b0 * 0.5 + t * span * 0.5;
      const double alpha = std::sqrt(std::exp(-lambda));
      const double sigma = std::sqrt(std::min(1.0, std::max(0.0, -std::expm1(-lambda))));
      return PathAt{alpha, sigma, -(h / 2.0) * alpha, h * std::exp(-lambda) / (2.0 * std::max(sigma, 1e-12))};
    }
  }
  __builtin_unreachable();
}

double mid(double a, double b) noexcept {
  // Summing first would overflow for a = b = 1e308; halving each term first gives 1e308.
  if (std::fabs(a) <= kHalfMaxDouble && std::fabs(b) <= kHalfMaxDouble) return (a + b) * 0.5;
  return a * 0.5 + b * 0.5;
}

// ---- Method ------------------------------------------------------------------------------

const TimeSampling& Method::time_sampling() const noexcept {
  if (const ScoreConfig* s = score()) return s->time_sampling;
  // The variant has two alternatives, so a method that is not score is flow and the dereference is
  // valid.
  return flow()->time_sampling;
}

std::uint64_t Method::extra_columns() const noexcept {
  if (const ScoreConfig* s = score()) return s->noise_level_feature ? 2 : 1;
  return 1;
}

double Method::prior_scale() const noexcept {
  if (const ScoreConfig* s = score()) return s->sde.kind == Sde::Kind::VarianceExploding ? s->sde.max : 1.0;
  return 1.0;
}

double Method::log_noise_scale(double t) const noexcept {
  if (const ScoreConfig* s = score()) return std::log(sde_at(s->sde, t).s);
  return std::log(path_at(flow()->path, t).sigma);
}

void TimeSampling::validate() const {
  switch (kind) {
    case Kind::Uniform:
      return;
    case Kind::LogNoiseNormal:
      if (!std::isfinite(mean)) {
        throw TervaneError::invalid_parameter(
            "time_sampling", fmt::format("mean must be finite, got {}", text::format_f64(mean)));
      }
      if (!positive_finite(std)) not_positive("time_sampling", std);
      return;
  }
}

void Method::validate() const {
  if (const ScoreConfig* s = score()) {
    check_schedule("sde", s->sde.min, s->sde.max);
    if (s->parameterization.kind == Parameterization::Kind::Edm) {
      const double sd = s->parameterization.sigma_data;
      if (!positive_finite(sd)) not_positive("sigma_data", sd);
      // The square is checked too: sigma_data 1e200 squares to infinity and 1e-200 to 0, and both
      // are rejected.
      if (!positive_finite(sd * sd)) not_positive("sigma_data", sd * sd);
    }
    // Only the two ends are tested; the log catches s = 0, which would give negative infinity.
    for (const double t : {kTimeMin, 1.0}) {
      const SdeAt c = sde_at(s->sde, t);
      if (!all_finite({c.a, c.s, std::log(c.s), c.f, c.g2})) {
        throw TervaneError::invalid_parameter(
            "sde", "the schedule's noise scale or drift is zero or overflows on [1e-5, 1]");
      }
    }
    s->time_sampling.validate();
    return;
  }
  const FlowMatchingConfig& f = *flow();
  // Linear and trigonometric paths have no parameters, so only their time sampling is checked.
  if (f.path.kind == FlowPath::Kind::VariancePreserving) {
    check_schedule("path", f.path.beta_min, f.path.beta_max);
    for (const double t : {kTimeMin, 1.0}) {
      const PathAt c = path_at(f.path, t);
      if (!all_finite({c.alpha, c.sigma, std::log(c.sigma), c.d_alpha, c.d_sigma})) {
        throw TervaneError::invalid_parameter(
            "path", "the path's noise scale or velocity is zero or overflows on [1e-5, 1]");
      }
    }
  }
  f.time_sampling.validate();
}

// ---- fit configuration -------------------------------------------------------------------

void check_schedule(const char* name, double low, double high) {
  if (!positive_finite(low)) not_positive(name, low);
  if (!positive_finite(high)) not_positive(name, high);
  // Equal bounds are refused as well: low = high = 1 fails here.
  if (!(low < high)) {
    throw TervaneError::invalid_parameter(
        name, fmt::format("the minimum ({}) must be below the maximum ({})", text::format_f64(low),
                          text::format_f64(high)));
  }
}

void validate_regressor_params(const char* name, const config::TrainingParams& training) {
  training.validate();
  const objective::Objective& obj = training.objective;
  const bool squared = obj.tag() == objective::ObjectiveTag::SquaredError;
  // scale_pos_weight is read only for squared error; any other objective is reported by name
  // alone.
  const double weight = squared ? obj.parts().scale_pos_weight : 1.0;
  if (!squared || weight != 1.0) {
    throw TervaneError::invalid_parameter(
        name, fmt::format("the diffusion targets are regressed with squared error: objective must be "
                          "`reg:squarederror` with `scale_pos_weight = 1`, got `{}`{}",
                          obj.name(),
                          squared ? fmt::format(" with `scale_pos_weight = {}`", text::format_f64(weight))
                                  : std::string()));
  }
  if (training.process_type.is_update()) {
    throw TervaneError::invalid_parameter(
        name, "the diffusion GBDTs are trained from scratch: process_type must be `default`, not `update` (refresh)");
  }
}

void check_regressor(std::string_view what, const model::BoostedModel& model, std::uint64_t n_features,
                     std::uint64_t n_outputs) {
  const model::ModelObjective& obj = model.objective();
  // Guards a stored model, so a mismatch is a model format error rather than an invalid parameter;
  // the objective, weight, feature count and output count must all match.
  const bool squared = obj.is(objective::ObjectiveTag::SquaredError) &&
                       obj.objective()->parts().scale_pos_weight == 1.0;
  if (squared && model.n_features == n_features && model.n_outputs == n_outputs) return;
  throw TervaneError::model_format(fmt::format(
      "the {} must be a reg:squarederror model (scale_pos_weight 1) with {} features and {} outputs, got "
      "`{}` with {} and {}",
      what, n_features, n_outputs, obj.name(), model.n_features, model.n_outputs));
}

config::TrainingParams preset_training() {
  config::TrainingParams p;
  p.eta = 0.1;
  p.max_depth = 0;
  p.max_leaves = 31;
  p.grow_policy = config::GrowPolicy::Lossguide;
  p.tree_method = config::TreeMethod::Hist;
  p.max_bin = 255;
  p.min_child_weight = 20.0;
  p.lambda = 0.0;
  return p;
}

config::TrainingParams preset_residualizer_training() {
  config::TrainingParams p = preset_training();
  p.eta = 0.05;
  p.max_depth = 6;
  return p;
}

DiffusionParams DiffusionParams::treeffuser() {
  DiffusionParams p;
  p.method = Method{ScoreConfig{Sde{Sde::Kind::VarianceExploding, 0.01, 20.0}, Parameterization{}, false,
                                TimeSampling{}}};
  // Keeps the default training, counts and early stopping, but uses the noise parameterization, no
  // noise-level column, uniform time sampling and no residualizer.
  p.residualizer.reset();
  return p;
}

void DiffusionParams::validate() const {
  method.validate();
  validate_regressor_params("training", training);
  if (early_stopping) {
    const double f = early_stopping->eval_fraction;
    // Written as a negation so that NaN fails as well as 0 and 1.
    if (!(f > 0.0 && f < 1.0)) {
      throw TervaneError::invalid_parameter("early_stopping.eval_fraction",
                                            fmt::format("must be in (0, 1), got {}", text::format_f64(f)));
    }
  }
  if (residualizer) {
    if (residualizer->folds < 2) {
      throw TervaneError::invalid_parameter("residualizer.folds",
                                            fmt::format("must be at least 2, got {}", residualizer->folds));
    }
    validate_regressor_params("residualizer.training", residualizer->training);
  }
}

namespace process {

double interpolate(std::span<const double> knots, std::span<const double> values, double x) noexcept {
  // Branchless binary search counting the knots below x: a test at 512, halving steps from 256
  // down to 2, bit 1 set with | because k is even there, and a last step that can reach 1024. Both
  // spans must hold at least 1024 entries.
  std::size_t k = knots[512] < x ? 512 : 0;
  for (std::size_t step = 256; step >= 2; step /= 2) k += knots[k + step] < x ? step : 0;
  k |= knots[k + 1] < x ? 1 : 0;
  k += knots[k] < x ? 1 : 0;
  // Clamping to [1, 1023] makes x outside the table extrapolate along the first or last segment.
  // With knots[i] = i and x = 10.5, k is 11, lo 10 and hi 11, giving the midpoint of values[10]
  // and values[11].
  k = std::clamp<std::size_t>(k, 1, kKnots - 1);
  const double lo = knots[k - 1];
  const double hi = knots[k];
  // Equal neighbouring knots would divide by zero, so the upper value is returned instead.
  if (lo >= hi) return values[k];
  return values[k - 1] + (x - lo) / (hi - lo) * (values[k] - values[k - 1]);
}

}  // namespace process

}  // namespace tervane::diffusion
