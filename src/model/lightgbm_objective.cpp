/*
 * Turns the header's objective line and the model's parameters into a tervane Objective and the
 * output layout that goes with it. read_line splits the line into a name and its sigmoid: and
 * num_class: options. map_objective checks those options against the header's num_class and the
 * objective name. It then picks a tervane objective name and the parameters that objective needs,
 * and builds it with Objective::from_parts. Every refusal raises a "LightGBM model: " model-format
 * error through format_error.
 */
#include "model/lightgbm_objective.h"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/xgboost/unicode_text.h"
#include "error.h"
#include "model/lightgbm.h"
#include "text/number_text.h"
#include "text/utf8.h"

namespace tervane::model::lightgbm {
namespace {

std::string_view cut(std::string_view s) { return text::utf8_prefix(s, 64); }

[[noreturn]] void fail(std::string_view message) { throw format_error(message); }

// Same rules as the header parser: one optional '+', digits only, and nothing on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// Views into the objective line: the first token, and the text after the colon of each option that
// was given.
struct ObjectiveLine {
  std::string_view name;
  std::optional<std::string_view> sigmoid;
  std::optional<std::string_view> num_class;
};

ObjectiveLine read_line(std::string_view line) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    tokens.push_back(line.substr(start, i - start));
  }
  ObjectiveLine out;
  if (!tokens.empty()) out.name = tokens.front();
  for (std::size_t k = 1; k < tokens.size(); ++k) {
    const std::string_view token = tokens[k];
    // A bare "sqrt" token is refused outright.
    if (token == "sqrt") {
      fail(fmt::format("objective `{}` uses `reg_sqrt`, whose transform `sign(x) * x^2` no tervane objective applies",
                       cut(line)));
    }
    const std::size_t colon = token.find(':');
    const std::string_view option = token.substr(0, colon);
    // Every other token must be "sigmoid:..." or "num_class:...", with the colon. A later repeat
    // of an option overwrites the earlier value.
    if (colon == std::string_view::npos || (option != "sigmoid" && option != "num_class")) {
      fail(fmt::format("objective `{}` has an unknown option `{}`", cut(line), cut(token)));
    }
    (option == "sigmoid" ? out.sigmoid : out.num_class) = token.substr(colon + 1);
  }
  return out;
}

}  // namespace

double parameter(const Parameters& params, std::string_view key, double fallback) {
  const auto it = params.find(key);
  if (it == params.end()) return fallback;
  // The value text is trimmed and read leniently. Unparsable text, NaN and infinity all fail.
  const std::optional<double> v = text::parse_lenient_f64(config::xgboost::trim_white_space(it->second));
  if (!v || !std::isfinite(*v)) fail(fmt::format("invalid parameter `{}` value `{}`", key, cut(it->second)));
  return *v;
}

MappedObjective map_objective(std::optional<std::string_view> line, std::uint64_t num_class, const Parameters& params) {
  if (!line) {
    fail("the model has no objective (trained with a custom objective); tervane cannot tell its prediction transform");
  }
  const ObjectiveLine o = read_line(*line);
  const bool multiclass = o.name == "multiclass" || o.name == "multiclassova";
  if (multiclass) {
    // For the multiclass objectives, the line's num_class option must parse and equal the header's
    // num_class, which must be at least 2. Example: "multiclass num_class:3" with header num_class
    // 3 passes.
    const std::optional<std::uint64_t> k = o.num_class ? parse_unsigned(*o.num_class) : std::nullopt;
    if (!k || *k != num_class || num_class < 2) {
      fail(fmt::format("objective `{}` does not match `num_class` {}", cut(*line), num_class));
    }
  } else if (num_class != 1 || o.num_class) {
    fail(fmt::format("objective `{}` with `num_class` {}", cut(*line), num_class));
  }
  if (o.name == "binary" || o.name == "multiclassova") {
    if (!o.sigmoid) fail(fmt::format("objective `{}` has no `sigmoid`", cut(*line)));
    const std::optional<double> s = text::parse_lenient_f64(*o.sigmoid);
    // The sigmoid must read as exactly 1.0: "1" and "1.0" pass, "2" fails.
    if (!s || *s != 1.0) {
      fail(fmt::format("objective `{}`: `sigmoid` {} scales the logistic transform, which tervane's logistic "
                       "objectives fix at 1",
                       cut(*line), *o.sigmoid));
    }
  } else if (o.sigmoid) {
    fail(fmt::format("objective `{}` has an unknown option `sigmoid`", cut(*line)));
  }

  MappedObjective out;
  objective::ObjectiveParts parts;
  std::string_view target;
  const std::string_view n = o.name;
  // Names are matched exactly. Several LightGBM names share one target, as regression and fair do.
  if (n == "regression" || n == "fair") {
    target = "reg:squarederror";
  } else if (n == "regression_l1" || n == "mape") {
    target = "reg:absoluteerror";
  } else if (n == "huber") {
    target = "reg:pseudohubererror";
    // Defaults used when a parameter is absent: alpha 0.9, poisson_max_delta_step 0.7,
    // tweedie_variance_power 1.5.
    parts.huber_slope = parameter(params, "alpha", 0.9);
  } else if (n == "poisson") {
    target = "count:poisson";
    out.max_delta_step = parameter(params, "poisson_max_delta_step", 0.7);
  } else if (n == "quantile") {
    target = "reg:quantileerror";
    parts.quantile_alpha = {parameter(params, "alpha", 0.9)};
  } else if (n == "gamma") {
    target = "reg:gamma";
  } else if (n == "tweedie") {
    target = "reg:tweedie";
    parts.tweedie_variance_power = parameter(params, "tweedie_variance_power", 1.5);
  } else if (n == "binary") {
    target = "binary:logistic";
  } else if (n == "multiclass") {
    target = "multi:softprob";
    parts.num_class = num_class;
    // Only softprob records num_class and gives one output per class. The remaining objectives,
    // other than multiclassova, keep num_class 0 and a single output and target.
    out.num_class = num_class;
    out.n_outputs = num_class;
  } else if (n == "multiclassova") {
    // K independent logistic outputs, each its own target.
    target = "binary:logistic";
    out.n_outputs = num_class;
    out.n_targets = num_class;
  } else if (n == "cross_entropy") {
    target = "reg:logistic";
  } else if (n == "lambdarank" || n == "rank_xendcg") {
    target = "rank:ndcg";
    // Both ranking objectives get a fixed pair count of 32 per sample.
    parts.lambdarank_num_pair_per_sample = 32;
  } else if (n == "cross_entropy_lambda") {
    fail("objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no tervane objective applies");
  } else {
    fail(fmt::format("unsupported objective `{}`", cut(n)));
  }
  try {
    out.objective = *objective::Objective::from_parts(target, parts);
  } catch (const TervaneError& e) {
    // Errors from from_parts, such as a parameter value it rejects, are raised again with the
    // objective line as context.
    fail(fmt::format("objective `{}`: {}", cut(*line), e.what()));
  }
  return out;
}

}  // namespace tervane::model::lightgbm
