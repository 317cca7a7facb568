/*
 * Builds, inspects and names EvalMetric choices, each a MetricTag paired with a variant payload
 * whose alternative kMetricTraits fixes per tag. Named constructors store the matching payload,
 * and the accessors check the tag before std::get. build turns a choice into its concrete Metric
 * and checks the output count for the multiclass metrics. tweedie_name and rank_cutoff handle the
 * text forms: the display name with a rounded power, and the cutoff after '@'.
 */
#include "metric/eval_metric.h"

#include <fmt/format.h>

#include <cstdio>

#include "error.h"
#include "metric/curve.h"
#include "metric/dist_metrics.h"
#include "metric/elementwise.h"
#include "metric/metric.h"
#include "metric/multiclass.h"
#include "metric/quantile.h"
#include "metric/ranking.h"
#include "metric/survival.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::metric {
namespace {

MetricPayload payload_of(MetricTag tag) { return metric_traits(tag).payload; }

// Exactly ndcg, map and pre carry Cutoff in kMetricTraits.
bool is_ranking(MetricTag tag) { return payload_of(tag) == MetricPayload::Cutoff; }

std::string_view base_name(MetricTag tag) { return metric_traits(tag).name; }

// Narrows each level to float for the quantile and expectile metrics.
std::vector<float> to_f32(const std::vector<double>& values) {
  return std::vector<float>(values.begin(), values.end());
}

}  // namespace

std::optional<MetricTag> metric_tag_from_name(std::string_view name) {
  // A linear scan over the traits table; the index is the tag because the enum values run from 0
  // to 23 in table order. Only exact base names match, so "ndcg@5" does not.
  for (std::size_t i = 0; i < kMetricTagCount; ++i) {
    if (kMetricTraits[i].name == name) return static_cast<MetricTag>(i);
  }
  return std::nullopt;
}

// ---- construction and payload ------------------------------------------------------------

EvalMetric EvalMetric::plain(MetricTag tag) {
  // Only tags whose payload is None pass, so a parameterised metric cannot be made without its
  // parameters.
  TERVANE_CHECK(payload_of(tag) == MetricPayload::None, "metric choice needs its parameters");
  return EvalMetric(tag, std::monostate{});
}

EvalMetric EvalMetric::mphe(double slope) { return EvalMetric(MetricTag::Mphe, slope); }

EvalMetric EvalMetric::tweedie(double rho) { return EvalMetric(MetricTag::TweedieNLogLik, rho); }

EvalMetric EvalMetric::ranking(MetricTag tag, std::optional<std::uint64_t> cutoff) {
  TERVANE_CHECK(is_ranking(tag), "cutoff on a metric that is not ndcg, map or pre");
  // An absent cutoff is stored as 0, the same as an explicit 0, and cutoff() turns both back into
  // nullopt.
  return EvalMetric(tag, cutoff.value_or(0));
}

EvalMetric EvalMetric::quantile(std::vector<double> alphas) {
  return EvalMetric(MetricTag::Quantile, std::move(alphas));
}

EvalMetric EvalMetric::expectile(std::vector<double> alphas) {
  return EvalMetric(MetricTag::Expectile, std::move(alphas));
}

EvalMetric EvalMetric::aft(double scale, objective::AftDistribution distribution) {
  return EvalMetric(MetricTag::AftNLogLik, AftMetricParams{scale, distribution});
}

EvalMetric EvalMetric::nll(objective::DistFamily family) {
  return EvalMetric(MetricTag::Nll, family);
}

EvalMetric EvalMetric::crps(objective::DistFamily family) {
  return EvalMetric(MetricTag::Crps, family);
}

double EvalMetric::slope() const {
  TERVANE_CHECK(tag_ == MetricTag::Mphe, "slope of a metric other than mphe");
  // mphe and tweedie-nloglik both store a double, so the tag check, not std::get, keeps slope
  // apart from rho.
  return std::get<double>(payload_);
}

double EvalMetric::rho() const {
  TERVANE_CHECK(tag_ == MetricTag::TweedieNLogLik, "rho of a metric other than tweedie-nloglik");
  return std::get<double>(payload_);
}

std::optional<std::uint64_t> EvalMetric::cutoff() const {
  TERVANE_CHECK(is_ranking(tag_), "cutoff of a metric other than ndcg, map or pre");
  const std::uint64_t k = std::get<std::uint64_t>(payload_);
  if (k == 0) return std::nullopt;
  return k;
}

const std::vector<double>& EvalMetric::alphas() const {
  TERVANE_CHECK(tag_ == MetricTag::Quantile || tag_ == MetricTag::Expectile,
                "alphas of a metric other than quantile or expectile");
  return std::get<std::vector<double>>(payload_);
}

const AftMetricParams& EvalMetric::aft_params() const {
  TERVANE_CHECK(tag_ == MetricTag::AftNLogLik, "scale of a metric other than aft-nloglik");
  return std::get<AftMetricParams>(payload_);
}

objective::DistFamily EvalMetric::family() const {
  TERVANE_CHECK(tag_ == MetricTag::Nll || tag_ == MetricTag::Crps,
                "family of a metric other than nll or crps");
  return std::get<objective::DistFamily>(payload_);
}

std::string EvalMetric::name() const {
  // Tweedie's name carries its rounded power. Ranking names get @k only when a cutoff is set: ndcg
  // with cutoff 5 is "ndcg@5", and without one it is "ndcg".
  if (tag_ == MetricTag::TweedieNLogLik) return tweedie_name(rho());
  if (is_ranking(tag_)) {
    const std::optional<std::uint64_t> k = cutoff();
    if (k) return fmt::format("{}@{}", base_name(tag_), *k);
  }
  return std::string(base_name(tag_));
}

// ---- factory ------------------------------------------------------------------------------

std::unique_ptr<Metric> EvalMetric::build(std::uint64_t n_outputs) const {
  switch (tag_) {
    case MetricTag::Rmse:
      return std::make_unique<Rmse>();
    case MetricTag::Rmsle:
      return std::make_unique<Rmsle>();
    case MetricTag::Mae:
      return std::make_unique<Mae>();
    case MetricTag::Mape:
      return std::make_unique<Mape>();
    case MetricTag::Mphe:
      // The slope is narrowed to float for the float32 kernel.
      return std::make_unique<PseudoHuberError>(static_cast<float>(slope()));
    case MetricTag::LogLoss:
      return std::make_unique<LogLoss>();
    case MetricTag::Error:
      return std::make_unique<ErrorRate>();
    case MetricTag::PoissonNLogLik:
      return std::make_unique<PoissonNLogLik>();
    case MetricTag::GammaNLogLik:
      return std::make_unique<GammaNLogLik>();
    case MetricTag::TweedieNLogLik:
      // rho feeds both the rounded display name and the kernel's unrounded power.
      return std::make_unique<TweedieNLogLik>(tweedie_name(rho()), rho());
    case MetricTag::Quantile:
      return std::make_unique<QuantileError>(to_f32(alphas()));
    case MetricTag::Expectile:
      return std::make_unique<ExpectileError>(to_f32(alphas()));
    case MetricTag::MLogLoss:
    case MetricTag::MError:
      // With n_outputs 1, mlogloss or merror throws InvalidParameter instead of building a metric.
      if (n_outputs < 2) {
        throw TervaneError::invalid_parameter(
            "eval_metric",
            fmt::format("`{}` scores one probability per class and needs a multiclass model, "
                        "got {} output(s)",
                        base_name(tag_), n_outputs));
      }
      if (tag_ == MetricTag::MLogLoss) return std::make_unique<MLogLoss>(n_outputs);
      return std::make_unique<MError>(n_outputs);
    case MetricTag::Auc:
      return std::make_unique<Auc>();
    case MetricTag::AucPr:
      return std::make_unique<AucPr>();
    case MetricTag::Ndcg:
      // The ranking metrics get the display name with its @k, so the name they report matches
      // name().
      return std::make_unique<Ndcg>(name(), cutoff());
    case MetricTag::Map:
      return std::make_unique<MeanAveragePrecision>(name(), cutoff());
    case MetricTag::Pre:
      // Only pre gets a default: without a cutoff it is built with 32, while its name stays plain
      // "pre".
      return std::make_unique<Precision>(name(), cutoff().value_or(32));
    case MetricTag::CoxNLogLik:
      return std::make_unique<CoxNLogLik>();
    case MetricTag::AftNLogLik:
      return std::make_unique<AftNLogLik>(static_cast<float>(aft_params().scale),
                                          aft_params().distribution);
    case MetricTag::IntervalRegressionAccuracy:
      return std::make_unique<IntervalRegressionAccuracy>();
    case MetricTag::Nll:
      return std::make_unique<DistNll>(family());
    case MetricTag::Crps:
      return std::make_unique<DistCrps>(family());
  }
  // Reached only for a tag value outside the enumerators, since each enumerator returns above.
  panic("unknown metric tag");
}

// ---- names and cutoffs -------------------------------------------------------------------------

std::string tweedie_name(double rho) {
  // Rounded to six significant digits through its exponent form, then shortest positional.
  char buffer[64];
  // %.5e prints one digit before the point and five after, six significant digits: rho 1.2345678
  // prints 1.23457e+00 and parses back to 1.23457.
  std::snprintf(buffer, sizeof buffer, "%.5e", rho);
  // If the text does not parse, the unrounded rho is shown.
  const double shown = text::parse_f64(buffer).value_or(rho);
  return "tweedie-nloglik@" + text::format_f64(shown);
}

std::optional<std::uint64_t> rank_cutoff(std::string_view metric,
                                         std::optional<std::string_view> suffix) {
  // No '@' means no cutoff, not an error.
  if (!suffix) return std::nullopt;
  auto refuse = [&](std::string_view why) {
    return TervaneError::invalid_parameter("eval_metric", fmt::format("`{}`: {}", metric, why));
  };
  constexpr std::string_view kPositive = "the `@k` cutoff must be a positive integer";
  if (suffix->empty()) throw refuse(kPositive);
  // A trailing '-' gets its own message here, before the digit loop would refuse it as not a
  // positive integer.
  if (suffix->back() == '-') {
    throw refuse("the `-` variants of the ranking metrics are not implemented");
  }
  std::uint64_t value = 0;
  for (char ch : *suffix) {
    if (ch < '0' || ch > '9') throw refuse(kPositive);
    // Each digit multiplies the value by 10 and adds itself, so "12" goes 0, 1, 12; a value past
    // the uint64 range is refused.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(ch - '0'), &value)) {
      throw refuse(kPositive);
    }
  }
  // "0" or "000" would mean no cutoff, so they are refused.
  if (value == 0) throw refuse(kPositive);
  return value;
}

}  // namespace tervane::metric
