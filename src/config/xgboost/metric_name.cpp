/*
 * Turns one eval_metric entry into an EvalMetric. An entry containing '@' is split at its first
 * '@', and the suffix must suit the metric's payload kind: a rank cutoff or a Tweedie variance
 * power. A bare name is looked up and given whatever its payload kind takes from the
 * MetricContext, such as the Huber slope, quantile or expectile levels, AFT settings or the family
 * of a dist objective. Unknown names and unusable suffixes throw.
 */
#include "config/xgboost/metric_name.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "error.h"
#include "text/number_text.h"

namespace tervane::config::xgboost {
namespace {

using metric::EvalMetric;
using metric::MetricPayload;
using metric::MetricTag;

// The Tweedie power the bare "tweedie-nloglik" evaluates at.
constexpr double kDefaultTweediePower = 1.5;

[[noreturn]] void refuse(std::string message) {
  throw TervaneError::invalid_parameter("eval_metric", message);
}

// Its float32 rounding (to nearest, ties to even) lies in [1, 2); stated on the float64
// so that no out-of-range conversion happens. NaN and infinities fail.
bool tweedie_power_in_range(double rho) { return rho >= 1.0 - 0x1p-25 && rho < 2.0 - 0x1p-24; }

// A prefix that names no metric is treated like one without a payload. So "foo@3" is refused as
// taking no suffix, not as an unknown name.
EvalMetric with_suffix(std::string_view text, std::string_view prefix, std::string_view suffix) {
  const std::optional<MetricTag> tag = metric::metric_tag_from_name(prefix);
  const MetricPayload payload = tag ? metric::metric_traits(*tag).payload : MetricPayload::None;
  if (payload == MetricPayload::Cutoff) {
    return EvalMetric::ranking(*tag, metric::rank_cutoff(text, suffix));
  }
  if (payload == MetricPayload::Rho) {
    const std::optional<double> rho = text::parse_f64(suffix);
    // Example: suffix "1.2" yields tweedie(1.2), while "2", "abc" and "nan" are refused.
    if (!rho || !tweedie_power_in_range(*rho)) {
      refuse(fmt::format("`{}`: the variance power `@rho` must be in [1, 2)", text));
    }
    return EvalMetric::tweedie(*rho);  // unrounded
  }
  refuse(fmt::format("`{}`: `{}` takes no `@` suffix", text, prefix));
}

}  // namespace

EvalMetric parse_metric_name(std::string_view text, const MetricContext& context) {
  // Only the first '@' splits the entry; a later '@' stays in the suffix for the suffix parser to
  // handle.
  const std::size_t at = text.find('@');
  if (at != std::string_view::npos) {
    return with_suffix(text, text.substr(0, at), text.substr(at + 1));
  }
  const std::optional<MetricTag> tag = metric::metric_tag_from_name(text);
  if (!tag) throw TervaneError(TervaneError::UnknownName{"metric", std::string(text)});
  switch (metric::metric_traits(*tag).payload) {
    case MetricPayload::None:
      return EvalMetric::plain(*tag);
    case MetricPayload::Slope:
      return EvalMetric::mphe(objective::params::pseudo_huber(context.huber_slope));
    case MetricPayload::Rho:
      return EvalMetric::tweedie(kDefaultTweediePower);
    case MetricPayload::Cutoff:
      return EvalMetric::ranking(*tag, std::nullopt);
    case MetricPayload::Alphas:
      if (*tag == MetricTag::Quantile) {
        return EvalMetric::quantile(objective::Quantiles::make(context.quantile_alpha).levels);
      }
      return EvalMetric::expectile(objective::Expectiles::make(context.expectile_alpha).levels);
    case MetricPayload::Aft: {
      const objective::AftParams aft =
          objective::params::aft(context.aft_loss_distribution, context.aft_loss_distribution_scale);
      return EvalMetric::aft(aft.scale, aft.distribution);
    }
    case MetricPayload::Family:
      // Family metrics need the family of a dist objective. Without one, the entry is refused
      // rather than scored against a default family.
      if (!context.dist_family) {
        refuse(fmt::format("`{}` scores predicted distributions and needs a `dist:*` objective",
                           text));
      }
      return *tag == MetricTag::Nll ? EvalMetric::nll(*context.dist_family)
                                    : EvalMetric::crps(*context.dist_family);
  }
  // Reached only for a payload value outside the listed enumerators.
  throw TervaneError(TervaneError::UnknownName{"metric", std::string(text)});
}

}  // namespace tervane::config::xgboost
