/*
 * Builds the table of objective-specific parameters. Each row pairs a key and a phrase naming the
 * objectives that read it with a predicate over the objective's tag and a function that turns the
 * parsed ObjectiveParts into a JSON value. The predicates are small tag tests built on has_tag or
 * a bit mask. number turns every non-finite float64 into JSON null, since JSON has no NaN or
 * infinity, and spec::json applies the same rule to each element of a list.
 */
#include "objective/spec.h"

#include <cmath>
#include <cstdint>

namespace tervane::objective {
namespace {

using T = ObjectiveTag;

json::Value number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

// Linear scan over the given tags; an empty list matches nothing.
bool has_tag(const Objective& o, std::initializer_list<T> tags) {
  for (T t : tags) {
    if (o.tag() == t) return true;
  }
  return false;
}

bool is_multiclass(const Objective& o) { return has_tag(o, {T::MultiSoftmax, T::MultiSoftprob}); }
bool reads_scale_pos_weight(const Objective& o) {
  // A tag matches when the bit at its numeric value is set, so bits 0, 6, 7, 8 and 13 each admit
  // exactly one tag value.
  constexpr std::uint32_t kMask = (1u << 0) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 13);
  return ((kMask >> static_cast<unsigned>(o.tag())) & 1u) != 0;
}
bool is_tweedie(const Objective& o) { return o.tag() == T::RegTweedie; }
bool is_pseudo_huber(const Objective& o) { return o.tag() == T::PseudoHuberError; }
bool is_lambdarank(const Objective& o) {
  return has_tag(o, {T::RankPairwise, T::RankNdcg, T::RankMap});
}
bool is_quantile(const Objective& o) { return o.tag() == T::QuantileError; }
bool is_expectile(const Objective& o) { return o.tag() == T::ExpectileError; }
bool is_aft(const Objective& o) { return o.tag() == T::SurvivalAft; }
bool is_distributional(const Objective& o) { return o.tag() == T::Distributional; }

}  // namespace

namespace spec {
json::Value json(std::span<const double> values) {
  json::Array out;
  out.reserve(values.size());
  for (double v : values) out.push_back(number(v));
  return json::Value(std::move(out));
}
}  // namespace spec

// Readers and the export walk these rows in order, so inserting or moving a row changes that
// order; the count 11 in the type must equal the number of rows.
const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS = {{
    {"num_class", "`multi:softmax` and `multi:softprob`", is_multiclass,
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return json::Value(p.num_class); }},
    {"scale_pos_weight",
     "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`",
     reads_scale_pos_weight,
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return number(p.scale_pos_weight); }},
    {"tweedie_variance_power", "`reg:tweedie`", is_tweedie,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       return number(p.tweedie_variance_power);
     }},
    {"huber_slope", "`reg:pseudohubererror` and the `mphe` metric", is_pseudo_huber,
     [](const ObjectiveParts& p) -> std::optional<json::Value> { return number(p.huber_slope); }},
    {"lambdarank_num_pair_per_sample", "the `rank:*` objectives", is_lambdarank,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       // The pair count is written as is, with no finiteness test.
       return json::Value(p.lambdarank_num_pair_per_sample);
     }},
    {"quantile_alpha", "`reg:quantileerror` and the `quantile` metric", is_quantile,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       // Quantile and expectile levels are lists, written as arrays with any non-finite entry as
       // null.
       return spec::json(p.quantile_alpha);
     }},
    {"expectile_alpha", "`reg:expectileerror` and the `expectile` metric", is_expectile,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       return spec::json(p.expectile_alpha);
     }},
    {"aft_loss_distribution", "`survival:aft` and the `aft-nloglik` metric", is_aft,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       // Enum values are written by name, not by their numeric value.
       return json::Value(name(p.aft_loss_distribution));
     }},
    {"aft_loss_distribution_scale", "`survival:aft` and the `aft-nloglik` metric", is_aft,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       return number(p.aft_loss_distribution_scale);
     }},
    {"dist_gradient", "the `dist:*` objectives", is_distributional,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       return json::Value(name(p.dist_gradient));
     }},
    {"dist_split_direction", "the `dist:*` objectives", is_distributional,
     [](const ObjectiveParts& p) -> std::optional<json::Value> {
       // An unset direction yields nullopt, not a JSON null.
       if (!p.dist_split_direction) return std::nullopt;
       return json::Value(name(*p.dist_split_direction));
     }},
}};

}  // namespace tervane::objective
