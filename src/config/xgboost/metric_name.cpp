#include "config/xgboost/metric_name.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "error.h"
#include "text/number_text.h"

namespace tervane::config::xgboost {
namespace {

using metric::EvalMetric;
using metric::MetricTag;

// The Tweedie power the bare "tweedie-nloglik" evaluates at.
constexpr double kDefaultTweediePower = 1.5;

[[noreturn]] void refuse(std::string message) {
  throw TervaneError::invalid_parameter("eval_metric", message);
}

// Its float32 rounding (to nearest, ties to even) lies in [1, 2); stated on the float64
// so that no out-of-range conversion happens. NaN and infinities fail.
bool tweedie_power_in_range(double rho) { return rho >= 1.0 - 0x1p-25 && rho < 2.0 - 0x1p-24; }

EvalMetric with_suffix(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (prefix == "ndcg" || prefix == "map" || prefix == "pre") {
    const MetricTag tag = prefix == "ndcg"  ? MetricTag::Ndcg
                          : prefix == "map" ? MetricTag::Map
                                            : MetricTag::Pre;
    return EvalMetric::ranking(tag, metric::rank_cutoff(text, suffix));
  }
  if (prefix == "tweedie-nloglik") {
    const std::optional<double> rho = text::parse_f64(suffix);
    if (!rho || !tweedie_power_in_range(*rho)) {
      refuse(fmt::format("`{}`: the variance power `@rho` must be in [1, 2)", text));
    }
    return EvalMetric::tweedie(*rho);  // unrounded
  }
  refuse(fmt::format("`{}`: `{}` takes no `@` suffix", text, prefix));
}

}  // namespace

EvalMetric parse_metric_name(std::string_view text, const MetricContext& context) {
  const std::size_t at = text.find('@');
  if (at != std::string_view::npos) {
    return with_suffix(text, text.substr(0, at), text.substr(at + 1));
  }
  const std::optional<MetricTag> tag = metric::metric_tag_from_name(text);
  if (!tag) throw TervaneError(TervaneError::UnknownName{"metric", std::string(text)});
  switch (*tag) {
    case MetricTag::Mphe:
      return EvalMetric::mphe(objective::params::pseudo_huber(context.huber_slope));
    case MetricTag::TweedieNLogLik:
      return EvalMetric::tweedie(kDefaultTweediePower);
    case MetricTag::Ndcg:
    case MetricTag::Map:
    case MetricTag::Pre:
      return EvalMetric::ranking(*tag, std::nullopt);
    case MetricTag::Quantile:
      return EvalMetric::quantile(objective::Quantiles::make(context.quantile_alpha).levels);
    case MetricTag::Expectile:
      return EvalMetric::expectile(objective::Expectiles::make(context.expectile_alpha).levels);
    case MetricTag::AftNLogLik: {
      const objective::AftParams aft =
          objective::params::aft(context.aft_loss_distribution, context.aft_loss_distribution_scale);
      return EvalMetric::aft(aft.scale, aft.distribution);
    }
    case MetricTag::Nll:
    case MetricTag::Crps:
      if (!context.dist_family) {
        refuse(fmt::format("`{}` scores predicted distributions and needs a `dist:*` objective",
                           text));
      }
      return *tag == MetricTag::Nll ? EvalMetric::nll(*context.dist_family)
                                    : EvalMetric::crps(*context.dist_family);
    case MetricTag::Rmse:
    case MetricTag::Rmsle:
    case MetricTag::Mae:
    case MetricTag::Mape:
    case MetricTag::LogLoss:
    case MetricTag::Error:
    case MetricTag::Auc:
    case MetricTag::AucPr:
    case MetricTag::MLogLoss:
    case MetricTag::MError:
    case MetricTag::PoissonNLogLik:
    case MetricTag::GammaNLogLik:
    case MetricTag::CoxNLogLik:
    case MetricTag::IntervalRegressionAccuracy:
      return EvalMetric::plain(*tag);
  }
  throw TervaneError(TervaneError::UnknownName{"metric", std::string(text)});
}

}  // namespace tervane::config::xgboost
