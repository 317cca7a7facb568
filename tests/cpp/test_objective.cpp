// The objective choice: names, parameter checks, parts, equality, the parameter table
// and the JSON forms of its enumerations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data_testing.h"
#include "json/error.h"
#include "json/parse.h"
#include "json/source.h"
#include "json/writer.h"
#include "objective/custom.h"
#include "objective/objective.h"
#include "objective/spec.h"

namespace tervane::objective {
namespace {

using T = ObjectiveTag;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// from_parts returns nullopt for a name that is not built in; this helper turns that into a test
// failure naming it and returns a default Objective so the test can continue, while invalid
// parameters throw straight through to the caller.
Objective make(std::string_view name, const ObjectiveParts& parts = {}) {
  std::optional<Objective> o = Objective::from_parts(name, parts);
  EXPECT_TRUE(o.has_value()) << name;
  return o.value_or(Objective());
}

// Each call makes a new loss object with an RMSE metric and a gradient function that does nothing;
// equality tests rely on two such objects being distinct even under the same name.
std::shared_ptr<const Loss> custom_loss(std::string name) {
  return std::make_shared<CustomLoss>(
      std::move(name), metric::EvalMetric::plain(metric::MetricTag::Rmse),
      [](std::span<const float>, std::span<const float>, Weights, std::span<GradPair>) {}, 1);
}

// Every built-in name, aliases included, must give its tag and canonical name.
TEST(ObjectiveNames, EveryBuiltInNameGivesItsTagAndCanonicalName) {
  struct Case {
    std::string_view name;
    T tag;
    std::string_view canonical;
  };
  // num_class 3 and one alpha in each list let every name in the table pass its checks; the
  // defaults would fail multi:* and the quantile and expectile objectives.
  ObjectiveParts parts;
  parts.num_class = 3;
  parts.quantile_alpha = {0.5};
  parts.expectile_alpha = {0.5};
  const Case cases[] = {
      {"reg:squarederror", T::SquaredError, "reg:squarederror"},
      {"reg:linear", T::SquaredError, "reg:squarederror"},
      {"reg:squaredlogerror", T::SquaredLogError, "reg:squaredlogerror"},
      {"reg:pseudohubererror", T::PseudoHuberError, "reg:pseudohubererror"},
      {"reg:absoluteerror", T::AbsoluteError, "reg:absoluteerror"},
      {"reg:quantileerror", T::QuantileError, "reg:quantileerror"},
      {"reg:expectileerror", T::ExpectileError, "reg:expectileerror"},
      {"reg:logistic", T::RegLogistic, "reg:logistic"},
      {"binary:logistic", T::BinaryLogistic, "binary:logistic"},
      {"binary:logitraw", T::BinaryLogitRaw, "binary:logitraw"},
      {"binary:hinge", T::BinaryHinge, "binary:hinge"},
      {"multi:softmax", T::MultiSoftmax, "multi:softmax"},
      {"multi:softprob", T::MultiSoftprob, "multi:softprob"},
      {"count:poisson", T::CountPoisson, "count:poisson"},
      {"reg:gamma", T::RegGamma, "reg:gamma"},
      {"reg:tweedie", T::RegTweedie, "reg:tweedie"},
      {"rank:pairwise", T::RankPairwise, "rank:pairwise"},
      {"rank:ndcg", T::RankNdcg, "rank:ndcg"},
      {"rank:map", T::RankMap, "rank:map"},
      {"rank:xendcg", T::RankXendcg, "rank:xendcg"},
      {"survival:cox", T::SurvivalCox, "survival:cox"},
      {"survival:aft", T::SurvivalAft, "survival:aft"},
      {"dist:normal", T::Distributional, "dist:normal"},
      {"dist:lognormal", T::Distributional, "dist:lognormal"},
      {"dist:gamma", T::Distributional, "dist:gamma"},
      {"dist:poisson", T::Distributional, "dist:poisson"},
      {"dist:negbinomial", T::Distributional, "dist:negbinomial"},
  };
  for (const Case& c : cases) {
    const Objective o = make(c.name, parts);
    EXPECT_EQ(o.tag(), c.tag) << c.name;
    // reg:linear is the one alias in the table and reports reg:squarederror as its name.
    EXPECT_EQ(o.name(), c.canonical);
    EXPECT_TRUE(Objective::is_built_in_name(c.name)) << c.name;
  }
  // An alias builds an objective equal to the one its canonical name builds.
  EXPECT_EQ(make("reg:linear"), make("reg:squarederror"));
}

TEST(ObjectiveNames, NearMissesAreNotBuiltIn) {
  for (std::string_view name : {"Reg:squarederror", "reg:squarederror ", "dist:gammax", "dist:",
                                "custom", "", "reg:Tweedie"}) {
    // Matching is exact and case-sensitive: a trailing space, a bare dist: prefix or an extra
    // letter is not a built-in name, and from_parts returns nullopt for such names rather than
    // throwing.
    EXPECT_FALSE(Objective::from_parts(name, {}).has_value()) << name;
    EXPECT_FALSE(Objective::is_built_in_name(name)) << name;
  }
  // Built in although the default num_class fails its check.
  EXPECT_TRUE(Objective::is_built_in_name("multi:softprob"));
  // Likewise built in although its default, empty quantile list is refused.
  EXPECT_TRUE(Objective::is_built_in_name("reg:quantileerror"));
}

// Each case: objective name, a change to the default record, the expected display text.
TEST(ObjectiveParams, RefusalsNameTheKeyAndValue) {
  // set is a plain function pointer, to which the capture-free lambdas below convert.
  struct Case {
    std::string_view name;
    void (*set)(ObjectiveParts&);
    std::string text;
  };
  // The slope limits come from squaring in float: 1e-30 squared is 1e-60, below any float, and
  // 1e20 squared is 1e40, above the float maximum. scale_pos_weight 1e-46 rounds to float zero and
  // 1e300 overflows; -0.0 and NaN fail "> 0" shown as -0 and NaN. A list both out of range and
  // unsorted, {0.5, 1.5, 0.2}, gets the range message. Values are shown positionally, so 1e300
  // appears as 1 followed by 300 zeros.
  const Case cases[] = {
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = -1; },
       "invalid parameter `huber_slope`: must be > 0, got -1"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 1e-30; },
       "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got "
       "0.000000000000000000000000000001"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 1e20; },
       "invalid parameter `huber_slope`: squared slope must stay positive and finite in f32, got "
       "100000000000000000000"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = kInf; },
       "invalid parameter `huber_slope`: must be > 0, got inf"},
      {"reg:squarederror", [](ObjectiveParts& p) { p.scale_pos_weight = 0; },
       "invalid parameter `scale_pos_weight`: must be > 0, got 0"},
      {"reg:gamma", [](ObjectiveParts& p) { p.scale_pos_weight = -0.0; },
       "invalid parameter `scale_pos_weight`: must be > 0, got -0"},
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = kNaN; },
       "invalid parameter `scale_pos_weight`: must be > 0, got NaN"},
      {"reg:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 1e-46; },
       "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got "
       "0.0000000000000000000000000000000000000000000001"},
      {"binary:logitraw", [](ObjectiveParts& p) { p.scale_pos_weight = 1e300; },
       "invalid parameter `scale_pos_weight`: must stay positive and finite in f32, got 1" +
           std::string(300, '0')},
      {"survival:aft", [](ObjectiveParts& p) { p.aft_loss_distribution_scale = -2.5; },
       "invalid parameter `aft_loss_distribution_scale`: must be > 0, got -2.5"},
      {"multi:softmax", [](ObjectiveParts& p) { p.num_class = 1; },
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"multi:softprob", [](ObjectiveParts&) {},
       "invalid parameter `num_class`: multiclass objectives require num_class >= 2"},
      {"rank:map", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 0; },
       "invalid parameter `lambdarank_num_pair_per_sample`: must be >= 1"},
      {"rank:pairwise", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 0; },
       "invalid parameter `lambdarank_num_pair_per_sample`: must be >= 1"},
      {"reg:quantileerror", [](ObjectiveParts&) {},
       "invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {0.9, 0.1}; },
       "invalid parameter `quantile_alpha`: values must be sorted in ascending order"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {0.5, 1.5, 0.2}; },
       "invalid parameter `quantile_alpha`: every value must be in the range [0, 1]"},
      {"reg:expectileerror", [](ObjectiveParts& p) { p.expectile_alpha = {0.2, kNaN}; },
       "invalid parameter `expectile_alpha`: every value must be in the range [0, 1]"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 2.0; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got 2"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = kNaN; },
       "invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), got NaN"},
  };
  // A fresh default record for each case, so only its one change differs from the defaults.
  for (const Case& c : cases) {
    ObjectiveParts parts;
    c.set(parts);
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter, c.text, Objective::from_parts(c.name, parts));
  }
}

// The power is rounded to float32 for the [1, 2) check but stored as the double given.
TEST(ObjectiveParams, TweediePowerIsCheckedAsFloat32) {
  struct Case {
    double power;
    bool accepted;
  };
  // Near 1 floats are 2^-24 apart, so 1 - 2^-25 is the midpoint between 1 - 2^-24 and 1 and ties
  // to even, giving 1; one step below it rounds down and fails. Near 2 the step is 2^-23, so 2 -
  // 2^-24 is the midpoint and ties to 2, outside the range, while one step below rounds to 2 -
  // 2^-23 and passes.
  const Case cases[] = {
      {1.0 - std::ldexp(1.0, -25), true},   // ties to even: float32 1
      {1.0 - std::ldexp(1.0, -26), true},   // nearer to 1 than to the float below
      {std::nextafter(1.0 - std::ldexp(1.0, -25), 0.0), false},
      {1.9999999, true},
      {2.0 - std::ldexp(1.0, -24), false},  // ties to even: float32 2
      {std::nextafter(2.0 - std::ldexp(1.0, -24), 0.0), true},
      {kInf, false},
      {0.5, false},
  };
  for (const Case& c : cases) {
    ObjectiveParts parts;
    parts.tweedie_variance_power = c.power;
    if (c.accepted) {
      const Objective o = make("reg:tweedie", parts);
      EXPECT_EQ(std::get<double>(o.payload()), c.power);  // stored as given
    } else {
      EXPECT_THROW(Objective::from_parts("reg:tweedie", parts), TervaneError) << c.power;
    }
  }
}

TEST(ObjectiveParams, AlphaListsChecks) {
  ObjectiveParts parts;
  // Repeated levels are allowed, so the order check only forbids decreasing values, and the list
  // is kept as given.
  parts.quantile_alpha = {0.1, 0.1, 0.9};
  EXPECT_EQ(make("reg:quantileerror", parts).get_if<Quantiles>()->levels, parts.quantile_alpha);
  parts.quantile_alpha = {1.00000001};  // float32 1
  EXPECT_NO_THROW(make("reg:quantileerror", parts));
  // Only the named objective's parameters are checked.
  parts.quantile_alpha = {};
  // huber_slope -1 would be refused for reg:pseudohubererror, but reg:squarederror does not check
  // it.
  parts.huber_slope = -1;
  EXPECT_NO_THROW(make("reg:squarederror", parts));
  EXPECT_EQ(Quantiles::make(0.25).levels, std::vector<double>{0.25});
  // Quantiles::make applies the same [0, 1] range check and throws for 1.5.
  EXPECT_THROW(Quantiles::make(1.5), TervaneError);
}

// parts() reports the fields the objective uses from its input and defaults for all the rest.
TEST(ObjectiveParts, CarryTheOwnPayloadAndDefaultsElsewhere) {
  ObjectiveParts in;
  in.scale_pos_weight = 2.5;
  in.tweedie_variance_power = 1.2;
  in.huber_slope = 3.0;
  in.num_class = 4;
  in.lambdarank_num_pair_per_sample = 7;
  in.aft_loss_distribution_scale = 0.5;
  in.aft_loss_distribution = AftDistribution::Extreme;
  in.dist_gradient = DistGradient::Natural;
  in.quantile_alpha = {0.1, 0.9};
  in.expectile_alpha = {0.3};

  // reg:gamma keeps scale_pos_weight, which applies to it, but reports the default tweedie power
  // 1.5 and num_class 0.
  const ObjectiveParts gamma = make("reg:gamma", in).parts();
  EXPECT_EQ(gamma.scale_pos_weight, 2.5);
  EXPECT_EQ(gamma.tweedie_variance_power, 1.5);
  EXPECT_EQ(gamma.num_class, 0u);

  const ObjectiveParts aft = make("survival:aft", in).parts();
  EXPECT_EQ(aft.aft_loss_distribution_scale, 0.5);
  EXPECT_EQ(aft.aft_loss_distribution, AftDistribution::Extreme);
  EXPECT_EQ(aft.scale_pos_weight, 1.0);
  EXPECT_EQ(aft.tweedie_variance_power, 1.5);

  // The unset split direction stays unset, and huber_slope reverts to its default 1.0.
  const ObjectiveParts dist = make("dist:gamma", in).parts();
  EXPECT_EQ(dist.dist_gradient, DistGradient::Natural);
  EXPECT_FALSE(dist.dist_split_direction.has_value());
  EXPECT_EQ(dist.huber_slope, 1.0);

  EXPECT_EQ(make("reg:quantileerror", in).parts().quantile_alpha, in.quantile_alpha);
  EXPECT_TRUE(make("reg:quantileerror", in).parts().expectile_alpha.empty());
  EXPECT_EQ(make("reg:expectileerror", in).parts().expectile_alpha, in.expectile_alpha);
  EXPECT_EQ(make("multi:softmax", in).parts().num_class, 4u);
  EXPECT_EQ(make("rank:ndcg", in).parts().lambdarank_num_pair_per_sample, 7u);
  EXPECT_EQ(make("reg:pseudohubererror", in).parts().huber_slope, 3.0);
  EXPECT_EQ(make("reg:tweedie", in).parts().tweedie_variance_power, 1.2);

  // Defaults for an objective with no parameters of its own: 32 pairs per sample, scale 1.0 and no
  // alphas.
  const ObjectiveParts plain = make("count:poisson", in).parts();
  EXPECT_EQ(plain.lambdarank_num_pair_per_sample, 32u);
  EXPECT_EQ(plain.aft_loss_distribution_scale, 1.0);
  EXPECT_TRUE(plain.quantile_alpha.empty());
}

// Equality needs the same tag and equal payloads: lists compare by length and element, an unset
// optional equals only unset, and custom objectives compare by the identity of their loss object.
TEST(ObjectiveEquality, ComparesTagsAndPayloadsAsNumbers) {
  ObjectiveParts a, b;
  a.quantile_alpha = {0.5};
  b.quantile_alpha = {0.5, 0.5};
  EXPECT_NE(make("reg:quantileerror", a), make("reg:quantileerror", b));
  EXPECT_EQ(make("reg:quantileerror", a), make("reg:quantileerror", a));
  EXPECT_NE(make("reg:logistic"), make("binary:logistic"));  // same payload, other tag

  ObjectiveParts huber;
  huber.huber_slope = 2.0;
  EXPECT_NE(make("reg:pseudohubererror"), make("reg:pseudohubererror", huber));

  ObjectiveParts cyclic;
  cyclic.dist_split_direction = DistSplitDirection::Random;
  EXPECT_NE(make("dist:normal"), make("dist:normal", cyclic));  // unset equals only unset
  EXPECT_EQ(make("dist:normal"), make("dist:normal"));
  EXPECT_NE(make("dist:normal"), make("dist:gamma"));

  const auto one = custom_loss("mine");
  const auto other = custom_loss("mine");
  EXPECT_EQ(Objective::custom(one), Objective::custom(one));
  EXPECT_NE(Objective::custom(one), Objective::custom(other));
  // A custom objective takes its name from its loss.
  EXPECT_EQ(Objective::custom(one).name(), "mine");
}

// Copies duplicate the alpha list and share the custom loss.
TEST(ObjectiveCopy, OwnsItsListAndSharesTheCustomLoss) {
  ObjectiveParts p;
  p.quantile_alpha = {0.2, 0.8};
  std::optional<Objective> original = make("reg:quantileerror", p);
  const Objective copy = *original;
  // Destroying the original leaves the copy's list intact, so the copy holds its own list.
  original.reset();
  EXPECT_EQ(copy.get_if<Quantiles>()->levels, p.quantile_alpha);

  auto loss = custom_loss("shared");
  const Objective custom = Objective::custom(loss);
  const Objective custom_copy = custom;
  EXPECT_EQ(custom_copy.get_if<std::shared_ptr<const Loss>>()->get(), loss.get());
  // Three owners, loss itself, custom and custom_copy, so copying added a reference rather than a
  // new loss.
  EXPECT_EQ(loss.use_count(), 3);
}

// ---- OBJECTIVE_PARAMS ---------------------------------------------------------------------

TEST(ObjectiveParamTable, RowsKeysTextsAndApplicability) {
  // Row order of OBJECTIVE_PARAMS, which the later tests index by position.
  const std::vector<std::string_view> keys = {
      "num_class",        "scale_pos_weight",         "tweedie_variance_power",
      "huber_slope",      "lambdarank_num_pair_per_sample", "quantile_alpha",
      "expectile_alpha",  "aft_loss_distribution",    "aft_loss_distribution_scale",
      "dist_gradient",    "dist_split_direction"};
  // Stops here on a size mismatch, so the loop below never indexes past the table.
  ASSERT_EQ(OBJECTIVE_PARAMS.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(OBJECTIVE_PARAMS[i].key, keys[i]);
  EXPECT_EQ(OBJECTIVE_PARAMS[1].applies_to,
            "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and "
            "`binary:logitraw`");
  EXPECT_EQ(OBJECTIVE_PARAMS[4].applies_to, "the `rank:*` objectives");
  EXPECT_EQ(OBJECTIVE_PARAMS[3].applies_to, "`reg:pseudohubererror` and the `mphe` metric");

  // Which rows apply, per objective, as a string of row marks.
  struct Case {
    std::string_view name;
    std::string_view rows;
  };
  ObjectiveParts parts;
  parts.num_class = 3;
  parts.quantile_alpha = {0.5};
  parts.expectile_alpha = {0.5};
  // One mark per row in table order, x where the row applies: survival:aft uses rows 7 and 8, the
  // two aft rows, dist:poisson rows 9 and 10, the dist rows, while rank:xendcg and the
  // parameterless objectives use none.
  const Case cases[] = {
      {"multi:softmax", "x.........."},   {"multi:softprob", "x.........."},
      {"reg:squarederror", ".x........."}, {"reg:gamma", ".x........."},
      {"reg:logistic", ".x........."},     {"binary:logitraw", ".x........."},
      {"binary:logistic", ".x........."},  {"reg:tweedie", "..x........"},
      {"reg:pseudohubererror", "...x......."}, {"rank:pairwise", "....x......"},
      {"rank:map", "....x......"},         {"rank:xendcg", "..........."},
      {"reg:quantileerror", ".....x....."}, {"reg:expectileerror", "......x...."},
      {"survival:aft", ".......xx.."},     {"dist:poisson", ".........xx"},
      {"binary:hinge", "..........."},     {"count:poisson", "..........."},
      {"reg:squaredlogerror", "..........."},
  };
  for (const Case& c : cases) {
    const Objective o = make(c.name, parts);
    std::string marks;
    for (const ObjectiveParam& row : OBJECTIVE_PARAMS) marks += row.applies(o) ? 'x' : '.';
    EXPECT_EQ(marks, c.rows) << c.name;
  }
  std::string custom_marks;
  const Objective custom = Objective::custom(custom_loss("c"));
  for (const ObjectiveParam& row : OBJECTIVE_PARAMS) custom_marks += row.applies(custom) ? 'x' : '.';
  // No row applies to a custom objective.
  EXPECT_EQ(custom_marks, "...........");
}

TEST(ObjectiveParamTable, ValuesInFlatMapForm) {
  ObjectiveParts p;
  p.num_class = 5;
  p.scale_pos_weight = kInf;
  p.tweedie_variance_power = 1.25;
  p.lambdarank_num_pair_per_sample = 8;
  p.quantile_alpha = {0.1, kNaN};
  p.aft_loss_distribution = AftDistribution::Logistic;
  p.dist_gradient = DistGradient::Hessian;
  const auto text = [&](std::size_t row) -> std::string {
    const std::optional<json::Value> v = OBJECTIVE_PARAMS[row].value(p);
    return v ? json::to_string(*v) : "<none>";
  };
  EXPECT_EQ(text(0), "5");
  // Non-finite numbers become null, alone or inside lists; whole doubles keep ".0" while counts
  // print as integers, and rows not set in p show their defaults.
  EXPECT_EQ(text(1), "null");
  EXPECT_EQ(text(2), "1.25");
  EXPECT_EQ(text(3), "1.0");
  EXPECT_EQ(text(4), "8");
  EXPECT_EQ(text(5), "[0.1,null]");
  // An empty expectile list still yields a value, the empty array.
  EXPECT_EQ(text(6), "[]");
  EXPECT_EQ(text(7), "\"logistic\"");
  EXPECT_EQ(text(8), "1.0");
  EXPECT_EQ(text(9), "\"hessian\"");
  // The split direction row yields no value while it is unset, and its name once set.
  EXPECT_EQ(text(10), "<none>");
  p.dist_split_direction = DistSplitDirection::Cyclic;
  EXPECT_EQ(text(10), "\"cyclic\"");
  const double list[] = {0.5, -kInf, 2.0};
  // spec::json turns a plain array into a JSON array under the same null rule.
  EXPECT_EQ(json::to_string(spec::json(list)), "[0.5,null,2.0]");
}

// ---- JSON forms ---------------------------------------------------------------------------

template <class F>
std::string read_error(std::string_view text, F read) {
  try {
    json::read_text(text, read);
  } catch (const json::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// Enumerations are read by lower-case snake_case names, either as a string or as an object whose
// one key is the name, from text or from a parsed tree.
TEST(ObjectiveJson, EnumerationsReadByName) {
  EXPECT_EQ(json::read_text("\"extreme\"", read_aft_distribution), AftDistribution::Extreme);
  // The object form names the variant by its key, here with a null value.
  EXPECT_EQ(json::read_text("{\"logistic\": null}", read_aft_distribution),
            AftDistribution::Logistic);
  EXPECT_EQ(json::read_tree(json::parse("\"normal\""), read_aft_distribution),
            AftDistribution::Normal);
  EXPECT_EQ(json::read_text("\"natural\"", read_dist_gradient), DistGradient::Natural);
  EXPECT_EQ(json::read_text("\"all\"", read_dist_split_direction), DistSplitDirection::All);
  EXPECT_EQ(json::read_text("\"log_normal\"", read_dist_family), DistFamily::LogNormal);
  EXPECT_EQ(json::read_text("\"negative_binomial\"", read_dist_family),
            DistFamily::NegativeBinomial);

  // Unknown names are refused with the list of accepted ones; matching is exact, so Fisher and
  // lognormal fail.
  EXPECT_EQ(read_error("\"weibull\"", read_aft_distribution),
            "unknown variant `weibull`, expected one of `normal`, `logistic`, `extreme`");
  EXPECT_EQ(read_error("\"Fisher\"", read_dist_gradient),
            "unknown variant `Fisher`, expected one of `fisher`, `hessian`, `natural`");
  EXPECT_EQ(read_error("\"none\"", read_dist_split_direction),
            "unknown variant `none`, expected one of `random`, `cyclic`, `all`");
  EXPECT_EQ(read_error("\"lognormal\"", read_dist_family),
            "unknown variant `lognormal`, expected one of `normal`, `log_normal`, `gamma`, "
            "`poisson`, `negative_binomial`");
  // name() gives back the same text the readers accept.
  EXPECT_EQ(name(AftDistribution::Extreme), "extreme");
  EXPECT_EQ(name(DistGradient::Fisher), "fisher");
  EXPECT_EQ(name(DistSplitDirection::Random), "random");
}

}  // namespace
}  // namespace tervane::objective
