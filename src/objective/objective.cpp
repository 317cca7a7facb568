/*
 * Turns an objective name plus a flat record of hyper-parameters into a tagged Objective whose
 * payload holds only that objective's validated parameters, and takes it apart again through
 * name() and parts(). Every parameter check ends in refuse, which throws an invalid-parameter
 * error naming the key. Several checks judge a value by its float32 rounding through to_f32. The
 * enum name tables serve both directions: name() indexes them by enum value, and the JSON readers
 * cast a matched position back to an enum value.
 */
#include "objective/objective.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "check.h"
#include "error.h"
#include "json/typed.h"
#include "objective/loss.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::objective {
namespace {

// Positions must match the enum values declared in objective.h: index 1 is read back as
// AftDistribution::Logistic = 1, and reordering a table would swap variants.
constexpr std::array<std::string_view, 3> kAftNames = {"normal", "logistic", "extreme"};
constexpr std::array<std::string_view, 3> kGradientNames = {"fisher", "hessian", "natural"};
constexpr std::array<std::string_view, 3> kDirectionNames = {"random", "cyclic", "all"};

// Magnitudes from here up round to an infinite float32 (ties to even); comparing first
// keeps the narrowing conversion defined.
constexpr double kRoundsToF32Inf = 0x1.ffffffp+127;

// Nearest float32, ties to even; beyond the float32 range the signed infinity.
float to_f32(double v) {
  // NaN converts to NaN, and finite values below the threshold are rounded by the cast; 1e39, for
  // example, exceeds every float32 and returns +infinity without reaching the cast.
  if (std::isnan(v) || std::fabs(v) < kRoundsToF32Inf) return static_cast<float>(v);
  return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

// Never returns, so each if-then-refuse ends its function on failure and the lines after it may
// assume the check passed.
[[noreturn]] void refuse(const char* key, std::string message) {
  throw TervaneError::invalid_parameter(key, message);
}

// Builds messages such as "must be > 0, got " followed by the value as text::format_f64 writes it.
std::string got(const char* text, double value) {
  return fmt::format("{}, got {}", text, text::format_f64(value));
}

// The two checks every positive float parameter of this family shares.
double positive_f32(const char* key, double value) {
  // The negated comparison refuses NaN as well as zero and negatives; isfinite then refuses
  // +infinity.
  if (!(value > 0.0) || !std::isfinite(value)) refuse(key, got("must be > 0", value));
  check::narrows(key, value, true);
  return value;
}

// The returned copy keeps the caller's doubles; the float32 rounding is used only for the checks.
std::vector<double> alphas(const char* key, std::span<const double> levels) {
  std::vector<double> copy(levels.begin(), levels.end());
  params::validate_alphas(key, copy);
  return copy;
}

}  // namespace

std::string_view name(AftDistribution d) { return kAftNames[static_cast<std::size_t>(d)]; }
std::string_view name(DistGradient g) { return kGradientNames[static_cast<std::size_t>(g)]; }
std::string_view name(DistSplitDirection d) {
  return kDirectionNames[static_cast<std::size_t>(d)];
}

AftDistribution read_aft_distribution(json::Source& src) {
  // The position of the matched name in the table becomes the enum value by cast.
  return static_cast<AftDistribution>(json::read_unit_variant(src, kAftNames));
}

DistGradient read_dist_gradient(json::Source& src) {
  return static_cast<DistGradient>(json::read_unit_variant(src, kGradientNames));
}

DistSplitDirection read_dist_split_direction(json::Source& src) {
  return static_cast<DistSplitDirection>(json::read_unit_variant(src, kDirectionNames));
}

DistFamily read_dist_family(json::Source& src) {
  return static_cast<DistFamily>(json::read_unit_variant(src, kDistJsonNames));
}

// ---- parameter constructors -------------------------------------------------------------

namespace params {

double reg_loss(double scale_pos_weight) {
  return positive_f32("scale_pos_weight", scale_pos_weight);
}

double pseudo_huber(double huber_slope) {
  constexpr const char* kKey = "huber_slope";
  if (!(huber_slope > 0.0) || !std::isfinite(huber_slope)) {
    refuse(kKey, got("must be > 0", huber_slope));
  }
  // A slope can be finite in float32 while its square is not: 1e20 passes the first test but
  // squares to infinity, and 1e-30 squares to zero in float32. Both are refused, and the unrounded
  // double is what gets returned.
  const float s = to_f32(huber_slope);
  const float square = s * s;
  if (!(square > 0.0f) || !std::isfinite(square)) {
    refuse(kKey, got("squared slope must stay positive and finite in f32", huber_slope));
  }
  return huber_slope;
}

double tweedie(double tweedie_variance_power) {
  const double p = tweedie_variance_power;
  // The float32 rounding is what the gradient uses, so the range is checked on it.
  const bool ok = std::isfinite(p) && to_f32(p) >= 1.0f && to_f32(p) < 2.0f;
  // For example, 1.99999999 is below 2 as a double but rounds to 2.0f and is refused; 1.0 is
  // accepted, 2.0 is not.
  if (!ok) refuse("tweedie_variance_power", got("must be in [1, 2) (as f32)", p));
  return p;
}

AftParams aft(AftDistribution distribution, double scale) {
  return AftParams{positive_f32("aft_loss_distribution_scale", scale), distribution};
}

std::uint64_t multiclass(std::uint64_t num_class) {
  // The ObjectiveParts default of 0 fails here, as does 1.
  if (num_class < 2) refuse("num_class", "multiclass objectives require num_class >= 2");
  return num_class;
}

std::uint64_t lambda_rank(std::uint64_t num_pair) {
  // Only 0 fails; the ObjectiveParts default is 32.
  if (num_pair < 1) refuse("lambdarank_num_pair_per_sample", "must be >= 1");
  return num_pair;
}

void validate_alphas(const char* key, std::span<const double> levels) {
  // An empty list is refused first; every later check runs on the float32 rounding of each level.
  if (levels.empty()) refuse(key, "is required and must list at least one value");
  std::vector<float> narrow(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) narrow[i] = to_f32(levels[i]);
  for (float v : narrow) {
    // The negated test also refuses NaN, while 1.00000001 passes because it rounds to 1.0f.
    if (!(v >= 0.0f && v <= 1.0f)) refuse(key, "every value must be in the range [0, 1]");
  }
  for (std::size_t i = 1; i < narrow.size(); ++i) {
    // Equal neighbours are allowed: 0.5, 0.5 passes while 0.6, 0.5 is refused.
    if (!(narrow[i - 1] <= narrow[i])) refuse(key, "values must be sorted in ascending order");
  }
}

}  // namespace params

Quantiles Quantiles::make(std::span<const double> levels) {
  return Quantiles{alphas("quantile_alpha", levels)};
}

// The span points at the parameter, which lives for the call; alphas copies the level before
// returning.
Quantiles Quantiles::make(double level) { return make(std::span<const double>(&level, 1)); }

Expectiles Expectiles::make(std::span<const double> levels) {
  return Expectiles{alphas("expectile_alpha", levels)};
}

// ---- Objective ----------------------------------------------------------------------

Objective::Objective() : tag_(ObjectiveTag::SquaredError), payload_(1.0) {}

// Only the parameters of the matched name are validated, and every other field of the record is
// ignored. reg:linear becomes SquaredError, so name() reports it back as reg:squarederror.
std::optional<Objective> Objective::from_parts(std::string_view name, const ObjectiveParts& p) {
  using T = ObjectiveTag;
  struct Plain {
    std::string_view name;
    T tag;
  };
  // Names whose payload is scale_pos_weight.
  static constexpr std::array<Plain, 6> kRegLoss = {{{"reg:squarederror", T::SquaredError},
                                                     {"reg:linear", T::SquaredError},
                                                     {"reg:logistic", T::RegLogistic},
                                                     {"binary:logistic", T::BinaryLogistic},
                                                     {"binary:logitraw", T::BinaryLogitRaw},
                                                     {"reg:gamma", T::RegGamma}}};
  static constexpr std::array<Plain, 6> kNoParams = {{{"reg:squaredlogerror", T::SquaredLogError},
                                                      {"reg:absoluteerror", T::AbsoluteError},
                                                      {"binary:hinge", T::BinaryHinge},
                                                      {"count:poisson", T::CountPoisson},
                                                      {"rank:xendcg", T::RankXendcg},
                                                      {"survival:cox", T::SurvivalCox}}};
  for (const Plain& e : kRegLoss) {
    if (name == e.name) return Objective(e.tag, params::reg_loss(p.scale_pos_weight));
  }
  for (const Plain& e : kNoParams) {
    if (name == e.name) return Objective(e.tag, std::monostate{});
  }
  if (name == "reg:pseudohubererror") {
    return Objective(T::PseudoHuberError, params::pseudo_huber(p.huber_slope));
  }
  if (name == "reg:quantileerror") {
    return Objective(T::QuantileError, Quantiles::make(p.quantile_alpha));
  }
  if (name == "reg:expectileerror") {
    return Objective(T::ExpectileError, Expectiles::make(p.expectile_alpha));
  }
  if (name == "multi:softmax" || name == "multi:softprob") {
    const T tag = name == "multi:softmax" ? T::MultiSoftmax : T::MultiSoftprob;
    return Objective(tag, params::multiclass(p.num_class));
  }
  if (name == "reg:tweedie") {
    return Objective(T::RegTweedie, params::tweedie(p.tweedie_variance_power));
  }
  if (name == "rank:pairwise" || name == "rank:ndcg" || name == "rank:map") {
    const T tag = name == "rank:pairwise" ? T::RankPairwise
                  : name == "rank:ndcg"   ? T::RankNdcg
                                          : T::RankMap;
    return Objective(tag, params::lambda_rank(p.lambdarank_num_pair_per_sample));
  }
  if (name == "survival:aft") {
    return Objective(T::SurvivalAft,
                     params::aft(p.aft_loss_distribution, p.aft_loss_distribution_scale));
  }
  // Any name the distributional lookup recognises is tried last; its gradient and split direction
  // are stored as given, with no check here.
  if (const std::optional<DistFamily> family = dist_family_from_objective(name)) {
    return Objective(T::Distributional,
                     DistParams{*family, p.dist_gradient, p.dist_split_direction});
  }
  // Unknown names give nullopt rather than an error, which lets callers tell them apart from
  // built-in names with bad parameters.
  return std::nullopt;
}

Objective Objective::custom(std::shared_ptr<const Loss> loss) {
  TERVANE_CHECK(loss != nullptr, "a custom objective needs a loss");
  return Objective(ObjectiveTag::Custom, std::move(loss));
}

bool Objective::is_built_in_name(std::string_view name) {
  try {
    // With default parts some built-in names throw, e.g. multi:softmax (num_class 0) or
    // reg:quantileerror (no levels); the catch counts these as built in.
    return from_parts(name, ObjectiveParts{}).has_value();
  } catch (const TervaneError&) {
    return true;  // built in, only its default parameters fail
  }
}

std::string Objective::name() const {
  switch (tag_) {
    case ObjectiveTag::SquaredError: return "reg:squarederror";
    case ObjectiveTag::SquaredLogError: return "reg:squaredlogerror";
    case ObjectiveTag::PseudoHuberError: return "reg:pseudohubererror";
    case ObjectiveTag::AbsoluteError: return "reg:absoluteerror";
    case ObjectiveTag::QuantileError: return "reg:quantileerror";
    case ObjectiveTag::ExpectileError: return "reg:expectileerror";
    case ObjectiveTag::RegLogistic: return "reg:logistic";
    case ObjectiveTag::BinaryLogistic: return "binary:logistic";
    case ObjectiveTag::BinaryLogitRaw: return "binary:logitraw";
    case ObjectiveTag::BinaryHinge: return "binary:hinge";
    case ObjectiveTag::MultiSoftmax: return "multi:softmax";
    case ObjectiveTag::MultiSoftprob: return "multi:softprob";
    case ObjectiveTag::CountPoisson: return "count:poisson";
    case ObjectiveTag::RegGamma: return "reg:gamma";
    case ObjectiveTag::RegTweedie: return "reg:tweedie";
    case ObjectiveTag::RankPairwise: return "rank:pairwise";
    case ObjectiveTag::RankNdcg: return "rank:ndcg";
    case ObjectiveTag::RankMap: return "rank:map";
    case ObjectiveTag::RankXendcg: return "rank:xendcg";
    case ObjectiveTag::SurvivalCox: return "survival:cox";
    case ObjectiveTag::SurvivalAft: return "survival:aft";
    // A distributional objective has no fixed name; it comes from the stored family.
    case ObjectiveTag::Distributional:
      return std::string(objective_name(std::get<DistParams>(payload_).family));
    case ObjectiveTag::Custom: return std::get<std::shared_ptr<const Loss>>(payload_)->name();
  }
  // Reached only if tag_ holds a value outside the enum, since every listed case returns.
  panic("objective tag out of range");
}

ObjectiveParts Objective::parts() const {
  // Starts from the ObjectiveParts defaults and overwrites only the fields this tag's payload
  // carries; the distributional family has no field here and is carried by name() instead.
  ObjectiveParts out;
  switch (tag_) {
    case ObjectiveTag::SquaredError:
    case ObjectiveTag::RegLogistic:
    case ObjectiveTag::BinaryLogistic:
    case ObjectiveTag::BinaryLogitRaw:
    case ObjectiveTag::RegGamma:
      out.scale_pos_weight = std::get<double>(payload_);
      break;
    case ObjectiveTag::PseudoHuberError:
      out.huber_slope = std::get<double>(payload_);
      break;
    case ObjectiveTag::QuantileError:
      out.quantile_alpha = std::get<Quantiles>(payload_).levels;
      break;
    case ObjectiveTag::ExpectileError:
      out.expectile_alpha = std::get<Expectiles>(payload_).levels;
      break;
    case ObjectiveTag::MultiSoftmax:
    case ObjectiveTag::MultiSoftprob:
      out.num_class = std::get<std::uint64_t>(payload_);
      break;
    case ObjectiveTag::RegTweedie:
      out.tweedie_variance_power = std::get<double>(payload_);
      break;
    case ObjectiveTag::RankPairwise:
    case ObjectiveTag::RankNdcg:
    case ObjectiveTag::RankMap:
      out.lambdarank_num_pair_per_sample = std::get<std::uint64_t>(payload_);
      break;
    case ObjectiveTag::SurvivalAft: {
      const AftParams& aft = std::get<AftParams>(payload_);
      out.aft_loss_distribution_scale = aft.scale;
      out.aft_loss_distribution = aft.distribution;
      break;
    }
    case ObjectiveTag::Distributional: {
      const DistParams& dist = std::get<DistParams>(payload_);
      out.dist_gradient = dist.gradient;
      out.dist_split_direction = dist.split_direction;
      break;
    }
    case ObjectiveTag::SquaredLogError:
    case ObjectiveTag::AbsoluteError:
    case ObjectiveTag::BinaryHinge:
    case ObjectiveTag::CountPoisson:
    case ObjectiveTag::RankXendcg:
    case ObjectiveTag::SurvivalCox:
    // These payloads carry nothing the flat record holds, so they yield all defaults.
    case ObjectiveTag::Custom:
      break;
  }
  return out;
}

bool operator==(const Objective& a, const Objective& b) {
  // Variant equality compares doubles as numbers (NaN never equal, 0 == -0), lists element
  // by element and shared losses by identity.
  return a.tag_ == b.tag_ && a.payload_ == b.payload_;
}

}  // namespace tervane::objective
