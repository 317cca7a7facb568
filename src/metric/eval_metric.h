#pragma once
// A parsed metric choice: one of the built-in metrics with its parameters, as given by
// `eval_metric` or proposed by an objective, and the factory that builds the metric.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metric/metric.h"
#include "objective/distributional/dist.h"

namespace tervane::objective {
enum class AftDistribution : std::uint8_t;  // defined in objective/objective.h
}

namespace tervane::metric {

// One byte; the value is the tag.
enum class MetricTag : std::uint8_t {
  Rmse = 0,
  Rmsle = 1,
  Mae = 2,
  Mape = 3,
  Mphe = 4,
  LogLoss = 5,
  Error = 6,
  Auc = 7,
  AucPr = 8,
  MLogLoss = 9,
  MError = 10,
  PoissonNLogLik = 11,
  GammaNLogLik = 12,
  TweedieNLogLik = 13,
  Ndcg = 14,
  Map = 15,
  Pre = 16,
  Quantile = 17,
  Expectile = 18,
  CoxNLogLik = 19,
  AftNLogLik = 20,
  IntervalRegressionAccuracy = 21,
  Nll = 22,
  Crps = 23,
};

inline constexpr std::size_t kMetricTagCount = 24;

// What a metric choice carries besides its tag.
enum class MetricPayload : std::uint8_t {
  None,
  Slope,   // mphe: the Pseudo-Huber slope (double)
  Rho,     // tweedie-nloglik: the variance power (double)
  Cutoff,  // ndcg, map, pre: the @k cutoff (uint64, 0 = none)
  Alphas,  // quantile, expectile: the levels (vector<double>)
  Aft,     // aft-nloglik: AftMetricParams
  Family,  // nll, crps: the DistFamily
};

struct MetricTraits {
  std::string_view name;  // base name; tweedie-nloglik's display name adds its power
  MetricPayload payload;
};

// By tag: the one place that says what each tag is named and carries.
inline constexpr std::array<MetricTraits, kMetricTagCount> kMetricTraits = {{
    {"rmse", MetricPayload::None},
    {"rmsle", MetricPayload::None},
    {"mae", MetricPayload::None},
    {"mape", MetricPayload::None},
    {"mphe", MetricPayload::Slope},
    {"logloss", MetricPayload::None},
    {"error", MetricPayload::None},
    {"auc", MetricPayload::None},
    {"aucpr", MetricPayload::None},
    {"mlogloss", MetricPayload::None},
    {"merror", MetricPayload::None},
    {"poisson-nloglik", MetricPayload::None},
    {"gamma-nloglik", MetricPayload::None},
    {"tweedie-nloglik", MetricPayload::Rho},
    {"ndcg", MetricPayload::Cutoff},
    {"map", MetricPayload::Cutoff},
    {"pre", MetricPayload::Cutoff},
    {"quantile", MetricPayload::Alphas},
    {"expectile", MetricPayload::Alphas},
    {"cox-nloglik", MetricPayload::None},
    {"aft-nloglik", MetricPayload::Aft},
    {"interval-regression-accuracy", MetricPayload::None},
    {"nll", MetricPayload::Family},
    {"crps", MetricPayload::Family},
}};

constexpr const MetricTraits& metric_traits(MetricTag tag) {
  return kMetricTraits[static_cast<std::size_t>(tag)];
}

// The tag whose base name is exactly `name`; nullopt otherwise.
std::optional<MetricTag> metric_tag_from_name(std::string_view name);

struct AftMetricParams {
  double scale;
  objective::AftDistribution distribution;
  bool operator==(const AftMetricParams&) const = default;
};

class EvalMetric {
 public:
  // The alternative metric_traits(tag).payload names.
  using Payload = std::variant<std::monostate, double, std::uint64_t, std::vector<double>,
                               AftMetricParams, objective::DistFamily>;

  // A choice without parameters; panics for a tag that takes some.
  static EvalMetric plain(MetricTag tag);
  static EvalMetric mphe(double slope);
  static EvalMetric tweedie(double rho);
  // ndcg, map or pre; a cutoff of 0 or nullopt means none.
  static EvalMetric ranking(MetricTag tag, std::optional<std::uint64_t> cutoff);
  static EvalMetric quantile(std::vector<double> alphas);
  static EvalMetric expectile(std::vector<double> alphas);
  static EvalMetric aft(double scale, objective::AftDistribution distribution);
  static EvalMetric nll(objective::DistFamily family);
  static EvalMetric crps(objective::DistFamily family);

  MetricTag tag() const noexcept { return tag_; }
  const Payload& payload() const noexcept { return payload_; }

  // Payload accessors; each panics on a tag without that payload.
  double slope() const;                         // mphe
  double rho() const;                           // tweedie-nloglik
  std::optional<std::uint64_t> cutoff() const;  // ndcg, map, pre
  const std::vector<double>& alphas() const;    // quantile, expectile
  const AftMetricParams& aft_params() const;    // aft-nloglik
  objective::DistFamily family() const;         // nll, crps

  // Display name: "ndcg@5", "tweedie-nloglik@1.5", "rmse", ...
  std::string name() const;

  // A copy sharing nothing with this one.
  EvalMetric clone() const { return *this; }

  // Throws InvalidParameter (key eval_metric) for mlogloss / merror with fewer than two
  // model outputs.
  std::unique_ptr<Metric> build(std::uint64_t n_outputs) const;

  // Same tag and payload (floats compared as numbers).
  friend bool operator==(const EvalMetric&, const EvalMetric&) = default;

 private:
  EvalMetric(MetricTag tag, Payload payload) : tag_(tag), payload_(std::move(payload)) {}

  MetricTag tag_;
  Payload payload_;
};

// "tweedie-nloglik@{rho}" with rho rounded to six significant digits, shortest form.
std::string tweedie_name(double rho);

// The cutoff of "ndcg@k" / "map@k" / "pre@k": `metric` is the whole text as written (for
// messages), `suffix` the text after "@" (nullopt without "@"). Throws InvalidParameter
// (key eval_metric) for a suffix that is not a positive integer or ends in "-".
std::optional<std::uint64_t> rank_cutoff(std::string_view metric,
                                         std::optional<std::string_view> suffix);

}  // namespace tervane::metric
