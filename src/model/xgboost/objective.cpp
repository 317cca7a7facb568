/*
 * Converts between a model's objective and the "objective" object and "base_score" text of an
 * XGBoost document. objective_to_json writes the name plus at most one parameter block chosen by
 * the objective's tag, with every parameter value written as a string. objective_params_from_json
 * reads those blocks back over the defaults for the name, accepting numbers, booleans or numeric
 * strings. build_objective turns the stored objective into a loss, and parse_base_score and
 * format_base_score use that loss to move base scores between the document's text and the model's
 * margins. Any malformed member raises a ModelFormat error that names its key.
 */
#include "model/xgboost/objective.h"

#include <optional>

#include <fmt/format.h>

#include "config/xgboost/unicode_text.h"
#include "error.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/xgboost/parse.h"
#include "objective/loss.h"
#include "text/number_text.h"

namespace tervane::model::xgboost {
namespace {

using json::Member;
using json::Value;
using objective::ObjectiveTag;

// Parameters that pass "lambdarank_num_pair_per_sample" this value mean "not set".
constexpr std::uint64_t kUnsetPairCount = 4294967295;
// One base_score value stands for every output only up to this many outputs.
constexpr std::uint64_t kMaxRepeatedBaseScore = 65536;

// Every refusal in this file goes through here, so all of them surface as ModelFormat errors.
[[noreturn]] void fail(std::string message) { throw TervaneError::model_format(message); }

// Quotes the offending member back as JSON text, so the message shows what was found and not just
// the key.
[[noreturn]] void invalid(std::string_view key, const Value& member) {
  fail(fmt::format("invalid `{}` {}", key, json::to_string(member)));
}

// Joins with commas and no spaces, so {0.5f, 0.25f} comes out as "[0.5,0.25]"; an empty span gives
// "[]".
std::string list_text(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += text::format_f32(values[i]);
  }
  out += ']';
  return out;
}

// The alphas are held as doubles but written as float32, as list_member narrows them to float32 on
// reading; writing and reading back therefore give the same values.
std::string alpha_text(std::span<const double> alphas) {
  std::vector<float> narrowed(alphas.begin(), alphas.end());
  return list_text(narrowed);
}

Value block(std::vector<Member> members) { return Value::object(std::move(members)); }

// Absent members or absent blocks yield nullopt. Numbers convert directly, true and false become
// 1.0 and 0.0, and strings such as "1.5" go through parse_lenient_f64. Null, arrays, objects and
// unparsable strings are refused through invalid, which does not return.
std::optional<double> float_member(const Value& objective, std::string_view block_key, std::string_view key) {
  const Value* member = objective_param(objective, block_key, key);
  if (member == nullptr) return std::nullopt;
  switch (member->kind()) {
    case Value::Kind::U64:
    case Value::Kind::I64:
    case Value::Kind::F64:
      return member->to_f64();
    case Value::Kind::Bool:
      return member->as_bool() ? 1.0 : 0.0;
    case Value::Kind::String:
      // A string that does not parse falls through the break to the refusal below.
      if (const std::optional<double> x = text::parse_lenient_f64(member->as_string())) return x;
      break;
    case Value::Kind::Null:
    case Value::Kind::Array:
    case Value::Kind::Object:
      break;
  }
  // Reached only for kinds that cannot hold a number; invalid throws, so the function never runs
  // off its end.
  invalid(key, *member);
}

// "0.5", "[0.1,0.5]" or "(0.1, 0.5)": the values narrowed to float32.
std::optional<std::vector<double>> list_member(const Value& objective, std::string_view block_key,
                                               std::string_view key) {
  const Value* member = objective_param(objective, block_key, key);
  if (member == nullptr) return std::nullopt;
  if (!member->is_string()) invalid(key, *member);
  // Parentheses become brackets, so a tuple text like "(0.1, 0.5)" parses as the JSON array [0.1,
  // 0.5]; a lone "(" is left as it is because the size must exceed 1.
  std::string list(config::xgboost::trim_white_space(member->as_string()));
  if (list.size() > 1 && list.front() == '(' && list.back() == ')') {
    list.front() = '[';
    list.back() = ']';
  }
  Value parsed;
  try {
    // A JSON parse failure is reported as an invalid member, so the caller sees a ModelFormat
    // error rather than a json::Error.
    parsed = json::parse(list);
  } catch (const json::Error&) {
    invalid(key, *member);
  }
  std::vector<double> out;
  // A bare number like "0.5" gives a one-element list. Nested arrays, strings inside the list, and
  // a text that parses to an object or string are refused.
  if (parsed.is_number()) {
    out.push_back(parsed.to_f32());
  } else if (parsed.is_array()) {
    for (const Value& v : parsed.as_array()) {
      if (!v.is_number()) invalid(key, *member);
      out.push_back(v.to_f32());
    }
  } else {
    invalid(key, *member);
  }
  return out;
}

}  // namespace

// An objective known only by name gets just {"name": ...}. max_delta_step comes from the caller
// rather than from the objective's parts and is written only for CountPoisson. The ranking
// objectives write fixed strings for every lambdarank setting except the pair count.
json::Value objective_to_json(const ModelObjective& objective, double max_delta_step) {
  const std::string name = objective.name();
  std::vector<Member> members{{"name", Value(name)}};
  const objective::Objective* o = objective.objective();
  if (o == nullptr) return Value::object(std::move(members));
  const objective::ObjectiveParts p = o->parts();
  // Every parameter value is a string, so numbers pass through format_f64 instead of being stored
  // as JSON numbers.
  const auto f64 = [](double v) { return Value(text::format_f64(v)); };
  switch (o->tag()) {
    case ObjectiveTag::SquaredError:
    case ObjectiveTag::RegLogistic:
    case ObjectiveTag::BinaryLogistic:
    case ObjectiveTag::BinaryLogitRaw:
    case ObjectiveTag::RegGamma:
      members.push_back({"reg_loss_param", block({{"scale_pos_weight", f64(p.scale_pos_weight)}})});
      break;
    case ObjectiveTag::PseudoHuberError:
      members.push_back({"pseudo_huber_param", block({{"huber_slope", f64(p.huber_slope)}})});
      break;
    case ObjectiveTag::QuantileError:
      members.push_back({"quantile_loss_param", block({{"quantile_alpha", Value(alpha_text(p.quantile_alpha))}})});
      break;
    case ObjectiveTag::ExpectileError:
      members.push_back(
          {"expectile_loss_param", block({{"expectile_alpha", Value(alpha_text(p.expectile_alpha))}})});
      break;
    case ObjectiveTag::MultiSoftmax:
    case ObjectiveTag::MultiSoftprob:
      members.push_back({"softmax_multiclass_param", block({{"num_class", Value(std::to_string(p.num_class))}})});
      break;
    case ObjectiveTag::CountPoisson:
      members.push_back({"poisson_regression_param", block({{"max_delta_step", f64(max_delta_step)}})});
      break;
    case ObjectiveTag::RegTweedie:
      members.push_back(
          {"tweedie_regression_param", block({{"tweedie_variance_power", f64(p.tweedie_variance_power)}})});
      break;
    case ObjectiveTag::RankPairwise:
    case ObjectiveTag::RankNdcg:
    case ObjectiveTag::RankMap:
      members.push_back({"lambdarank_param",
                         block({{"lambdarank_bias_norm", Value("1")},
                                {"lambdarank_normalization", Value("1")},
                                {"lambdarank_num_pair_per_sample",
                                 Value(std::to_string(p.lambdarank_num_pair_per_sample))},
                                {"lambdarank_pair_method", Value("topk")},
                                {"lambdarank_score_normalization", Value("1")},
                                {"lambdarank_unbiased", Value("0")},
                                {"ndcg_exp_gain", Value("1")}})});
      break;
    case ObjectiveTag::SurvivalAft:
      members.push_back({"aft_loss_param",
                         block({{"aft_loss_distribution", Value(objective::name(p.aft_loss_distribution))},
                                {"aft_loss_distribution_scale", f64(p.aft_loss_distribution_scale)}})});
      break;
    // These tags write no parameter block, only the name.
    case ObjectiveTag::SquaredLogError:
    case ObjectiveTag::AbsoluteError:
    case ObjectiveTag::BinaryHinge:
    case ObjectiveTag::RankXendcg:
    case ObjectiveTag::SurvivalCox:
    case ObjectiveTag::Distributional:
    case ObjectiveTag::Custom:
      break;
  }
  return Value::object(std::move(members));
}

// Works on a copy of the margins. Every loss except the two multiclass ones converts them to the
// output scale with margins_to_probs before formatting, so multiclass base scores are written as
// margins.
std::string format_base_score(std::span<const float> margins, const objective::Loss& loss) {
  std::vector<float> values(margins.begin(), margins.end());
  const std::string name = loss.name();
  if (name != "multi:softmax" && name != "multi:softprob") loss.margins_to_probs(values);
  return list_text(values);
}

// A missing block returns nullptr, but a block that is present and not an object throws, so a
// malformed block is never treated as missing.
const json::Value* objective_param(const json::Value& objective, std::string_view block_key,
                                   std::string_view member) {
  const Value* b = objective.find(block_key);
  if (b == nullptr) return nullptr;
  if (!b->is_object()) {
    fail(fmt::format("objective parameter block `{}` is not an object: {}", block_key, json::to_string(*b)));
  }
  return b->find(member);
}

// Starts from defaults_for(name) and overrides only the members that are present; a null objective
// keeps all defaults. Each parameter is looked up in its own fixed block whatever the name is, so
// a "reg_loss_param" block still sets scale_pos_weight under any objective.
StoredObjectiveParams objective_params_from_json(std::string_view name, const json::Value* objective) {
  StoredObjectiveParams out = StoredObjectiveParams::defaults_for(name);
  if (objective == nullptr) return out;
  const Value& o = *objective;
  if (const auto v = float_member(o, "reg_loss_param", "scale_pos_weight")) out.scale_pos_weight = *v;
  if (const auto v = float_member(o, "poisson_regression_param", "max_delta_step")) out.max_delta_step = *v;
  if (const auto v = float_member(o, "tweedie_regression_param", "tweedie_variance_power")) {
    out.tweedie_variance_power = *v;
  }
  if (const auto v = float_member(o, "pseudo_huber_param", "huber_slope")) out.huber_slope = *v;
  if (const auto v = float_member(o, "aft_loss_param", "aft_loss_distribution_scale")) {
    out.aft_loss_distribution_scale = *v;
  }
  // The pair count must pass scalar_count, which requires a non-negative whole count. The unset
  // marker keeps the default instead of being stored.
  if (const Value* m = objective_param(o, "lambdarank_param", "lambdarank_num_pair_per_sample")) {
    const std::optional<std::uint64_t> n = scalar_count(*m);
    if (!n) invalid("lambdarank_num_pair_per_sample", *m);
    if (*n != kUnsetPairCount) out.lambdarank_num_pair_per_sample = *n;
  }
  if (auto v = list_member(o, "quantile_loss_param", "quantile_alpha")) out.quantile_alpha = std::move(*v);
  if (auto v = list_member(o, "expectile_loss_param", "expectile_alpha")) out.expectile_alpha = std::move(*v);
  // The string is compared against the names of the three distributions; any other string, or a
  // value that is not a string, is refused.
  if (const Value* m = objective_param(o, "aft_loss_param", "aft_loss_distribution")) {
    using objective::AftDistribution;
    bool found = false;
    if (m->is_string()) {
      for (const AftDistribution d : {AftDistribution::Normal, AftDistribution::Logistic, AftDistribution::Extreme}) {
        if (m->as_string() == objective::name(d)) {
          out.aft_loss_distribution = d;
          found = true;
        }
      }
    }
    if (!found) invalid("aft_loss_distribution", *m);
  }
  return out;
}

// Errors from build_loss are rethrown as ModelFormat errors. The message is prefixed with the
// target count when there are several targets, and with the objective name otherwise.
std::shared_ptr<const objective::Loss> build_objective(const ModelObjective& objective, double max_delta_step,
                                                       std::uint64_t n_targets) {
  if (objective.objective() == nullptr) return nullptr;
  try {
    return objective.build_loss(n_targets, max_delta_step);
  } catch (const TervaneError& e) {
    if (n_targets > 1) fail(fmt::format("`num_target` {}: {}", n_targets, e.what()));
    fail(fmt::format("objective `{}`: {}", objective.name(), e.what()));
  }
}

// The text must be wrapped in brackets, so "0.5" on its own is refused. Each comma-separated piece
// is trimmed and parsed as float32, so "[ 0.5 , 1 ]" gives {0.5, 1}.
std::vector<float> parse_base_score(std::string_view text, const objective::Loss* loss, std::uint64_t n_outputs) {
  const std::string_view t = config::xgboost::trim_white_space(text);
  const auto refuse = [&]() { fail(fmt::format("invalid `base_score` `{}`", text)); };
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') refuse();
  std::vector<float> values;
  std::string_view inside = t.substr(1, t.size() - 2);
  for (;;) {
    const std::size_t comma = inside.find(',');
    const std::string_view piece = config::xgboost::trim_white_space(inside.substr(0, comma));
    const std::optional<float> v = text::parse_lenient_f32(piece);
    if (!v) refuse();
    values.push_back(*v);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  // The count must equal n_outputs, except that a single value is repeated: "[0.5]" with 3 outputs
  // becomes {0.5, 0.5, 0.5}, up to kMaxRepeatedBaseScore outputs. Two values for three outputs are
  // refused.
  if (values.size() != n_outputs) {
    if (values.size() == 1 && n_outputs > 1) {
      if (n_outputs > kMaxRepeatedBaseScore) {
        fail(fmt::format("`base_score` has one entry for {} outputs; above {} outputs it must list one entry per output",
                         n_outputs, kMaxRepeatedBaseScore));
      }
      values.assign(n_outputs, values.front());
    } else {
      fail(fmt::format("`base_score` has {} entries for {} outputs", values.size(), n_outputs));
    }
  }
  // With a loss, the values are turned into margins by probs_to_margins; without one (a name-only
  // objective), they are kept as read.
  if (loss != nullptr) loss->probs_to_margins(values);
  return values;
}

}  // namespace tervane::model::xgboost
