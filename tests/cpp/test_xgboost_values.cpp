// Reading numbers out of XGBoost documents, and the objective object and "base_score"
// text in both directions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data_testing.h"
#include "json/parse.h"
#include "json/writer.h"
#include "model/xgboost/objective.h"
#include "model/xgboost/parse.h"
#include "model_fixtures.h"
#include "objective/loss.h"

namespace tervane::model::xgboost {
namespace {

using json::Value;

TEST(XgboostValues, ScalarCount) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> count;
  };
  // `scalar_count` accepts a non-negative whole number written as a number, as a string (with '+',
  // leading zeros, '.0' or an exponent) or as `true`, and returns nothing for empty or sign-only
  // text, negatives, fractions, values beyond 18446744073709551615, null and arrays.
  const Case cases[] = {
      {"7", 7},          {R"("7")", 7},     {R"("+7")", 7},     {R"("007")", 7},      {R"("7.0")", 7},
      {R"("7e0")", 7},   {"7.0", 7},        {"true", 1},        {R"("1e3")", 1000},   {R"("")", std::nullopt},
      {R"("+")", std::nullopt},             {R"("-")", std::nullopt},                 {R"("-7")", std::nullopt},
      {R"("7.5")", std::nullopt},           {R"("1e300")", std::nullopt},             {"null", std::nullopt},
      {"[]", std::nullopt},                 {"-1", std::nullopt},
      {R"("18446744073709551615")", 18446744073709551615u},
      {R"("18446744073709551616")", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_count(json::parse(c.json)), c.count) << c.json;
  const Value holder = json::parse(R"({"n": "abc"})");
  // An absent key yields the default (3); a present key that does not read as a count raises an
  // error naming the key and quoting its JSON text.
  EXPECT_EQ(count_param(holder, "m", 3), 3u);
  EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, "model format error: invalid `n` \"abc\"", count_param(holder, "n", 0));
}

TEST(XgboostValues, Columns) {
  const Value h = json::parse(
      R"({"d": [0, 1, "1", true, false], "s": ["3", 4.0, true], "f": ["NaN", "1e-3", 2, "-inf"], "x": 5})");
  // The arguments after the key are the required length 5 and the allowed range 0..1; the string
  // "1" and the booleans read as 1 and 0.
  EXPECT_EQ(integer_column<std::uint8_t>(h, "d", 5, 0, 1), (std::vector<std::uint8_t>{0, 1, 1, 1, 0}));
  EXPECT_EQ(strict_nonnegative_integer_array(h, "s"), (std::vector<std::uint64_t>{3, 4, 1}));
  // An absent key gives an empty array here, whereas `integer_column` reports the key as missing.
  EXPECT_EQ(strict_nonnegative_integer_array(h, "absent"), std::vector<std::uint64_t>{});
  // `std::nullopt` skips the length check; the strings "NaN", "1e-3" and "-inf" parse as floats.
  const std::vector<float> f = float_column(h, "f", std::nullopt);
  EXPECT_TRUE(std::isnan(f[0]));
  EXPECT_EQ(f[1], 0.001f);
  EXPECT_EQ(f[2], 2.0f);
  EXPECT_EQ(f[3], -INFINITY);
  struct Case {
    const char* json;
    void (*read)(const Value&);
    const char* text;
  };
  // Captureless lambdas convert implicitly to the `read` function pointer of `Case`.
  const auto u8 = [](const Value& v) { integer_column<std::uint8_t>(v, "k", 1, 0, 1); };
  const auto strict = [](const Value& v) { strict_nonnegative_integer_array(v, "k"); };
  const auto floats3 = [](const Value& v) { float_column(v, "k", 3); };
  // 2, 0.5 and inf fail the 0..1 integer reader as invalid, null counts as non-numeric instead,
  // and the strict reader rejects negatives and fractions.
  const Case cases[] = {
      {R"({"k": [2]})", u8, "`k` contains an invalid entry 2"},
      {R"({"k": [0.5]})", u8, "`k` contains an invalid entry 0.5"},
      {R"({"k": [null]})", u8, "`k` contains a non-numeric entry"},
      {R"({"k": ["inf"]})", u8, "`k` contains an invalid entry inf"},
      {R"({})", u8, "missing `k`"},
      {R"({"k": {}})", u8, "`k` is not an array"},
      {R"({"k": [1, 1]})", u8, "`k` has 2 entries, not 1"},
      {R"({"k": [-1]})", strict, "`k` contains an invalid integer -1"},
      {R"({"k": [2.5]})", strict, "`k` contains an invalid integer 2.5"},
      {R"({"k": ["x"]})", strict, "`k` contains a non-numeric entry"},
      {R"({"k": 1})", strict, "`k` is not an array"},
      {R"({"k": [1, [], 2]})", floats3, "`k` contains a non-numeric entry"},
  };
  for (const Case& c : cases) {
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text,
                         c.read(json::parse(c.json)));
  }
  // -0.0 reads as 0, and 18446744073709551616.0, one past the largest 64-bit value, reads as
  // 18446744073709551615 instead of being rejected as its text form is by `scalar_count`.
  EXPECT_EQ(strict_nonnegative_integer_array(json::parse(R"({"k": [-0.0, 18446744073709551616.0]})"), "k"),
            (std::vector<std::uint64_t>{0, 18446744073709551615u}));
}

template <class T>
json::Array as_values(const std::vector<T>& v) {
  json::Array a;
  for (const T x : v) a.emplace_back(x);
  return a;
}

// Columns held packed (as UBJSON typed arrays decode) read as their unpacked values do,
// with the same messages.
TEST(XgboostValues, PackedColumns) {
  using json::PackedArray;
  struct Case {
    Value packed;
    const char* json;
  };
  // Each packed array is paired with the plain JSON it must equal; a float32 0.1 unpacks to its
  // double value 0.10000000149011612.
  const Case cases[] = {
      {Value(PackedArray::of_integers({0, 1, -1, 2147483647, -2147483648LL})), "[0, 1, -1, 2147483647, -2147483648]"},
      {Value(PackedArray::of_integers({3, 300, 0})), "[3, 300, 0]"},
      {Value(PackedArray::of_f32({0.5f, -1.25f, 0.1f})), "[0.5, -1.25, 0.10000000149011612]"},
      {Value(PackedArray::of_f64({2.0, 0.1, 1e300})), "[2.0, 0.1, 1e300]"},
      {Value(PackedArray::of_f64({4.0, 5.0})), "[4.0, 5.0]"},
  };
  // The result of a reader, or its message.
  const auto outcome = [](auto read) -> std::string {
    // Comparing text covers both outcomes, a value on success or the exception's message, so
    // packed and plain input must also fail with the same words.
    try {
      return json::to_string(Value(read()));
    } catch (const TervaneError& e) {
      return e.what();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Value plain = json::parse(c.json);
    // Packed and plain arrays compare equal as values and serialize to the same text.
    EXPECT_EQ(c.packed, plain);
    EXPECT_EQ(json::to_string(c.packed), json::to_string(plain));
    for (const Value* k : {&c.packed, &plain}) ASSERT_TRUE(k->is_array());
    const Value packed_holder = Value::object({{"k", c.packed}});
    const Value plain_holder = Value::object({{"k", plain}});
    for (const Value* h : {&packed_holder, &plain_holder}) EXPECT_EQ(column(*h, "k", std::nullopt).array_size(), plain.array_size());
    using Reader = json::Array (*)(const Value&);
    // Unary `+` turns each captureless lambda into a plain function pointer so all of them fit the
    // `Reader` array. The 0..1 reader rejects every case, the int32 reader rejects -2147483648
    // below its minimum -1, and the length-2 float reader fits only [4.0, 5.0], so many
    // comparisons are between messages.
    const Reader readers[] = {
        +[](const Value& h) { return as_values(float_column(h, "k", std::nullopt)); },
        +[](const Value& h) { return as_values(integer_column<std::int32_t>(h, "k", h.find("k")->array_size(), -1, 2147483647)); },
        +[](const Value& h) { return as_values(integer_column<std::uint8_t>(h, "k", h.find("k")->array_size(), 0, 1)); },
        +[](const Value& h) { return as_values(strict_nonnegative_integer_array(h, "k")); },
        +[](const Value& h) { return as_values(float_column(h, "k", 2)); },
    };
    for (const Reader read : readers) {
      EXPECT_EQ(outcome([&] { return read(packed_holder); }), outcome([&] { return read(plain_holder); }));
    }
  }
}

TEST(XgboostValues, ObjectiveObjects) {
  struct Case {
    const char* name;
    void (*edit)(objective::ObjectiveParts&);
    double max_delta_step;
    const char* json;
  };
  using objective::ObjectiveParts;
  // Each case edits default parts, builds the objective, writes it with the given `max_delta_step`
  // and expects exact text: parameters are strings, members come out in sorted key order, whole
  // numbers lose their '.0' (scale 2.0 is "2"), `rank:ndcg` writes every lambdarank field with
  // defaults for those not edited, and `survival:cox` writes no parameter block.
  const Case cases[] = {
      {"reg:squarederror", [](ObjectiveParts&) {}, 0.0,
       R"({"name":"reg:squarederror","reg_loss_param":{"scale_pos_weight":"1"}})"},
      {"binary:logistic", [](ObjectiveParts& p) { p.scale_pos_weight = 1.5; }, 0.0,
       R"({"name":"binary:logistic","reg_loss_param":{"scale_pos_weight":"1.5"}})"},
      {"reg:pseudohubererror", [](ObjectiveParts& p) { p.huber_slope = 0.7; }, 0.0,
       R"({"name":"reg:pseudohubererror","pseudo_huber_param":{"huber_slope":"0.7"}})"},
      {"reg:quantileerror", [](ObjectiveParts& p) { p.quantile_alpha = {0.25, 0.5, 0.75}; }, 0.0,
       R"({"name":"reg:quantileerror","quantile_loss_param":{"quantile_alpha":"[0.25,0.5,0.75]"}})"},
      {"reg:expectileerror", [](ObjectiveParts& p) { p.expectile_alpha = {0.25}; }, 0.0,
       R"({"expectile_loss_param":{"expectile_alpha":"[0.25]"},"name":"reg:expectileerror"})"},
      {"multi:softmax", [](ObjectiveParts& p) { p.num_class = 3; }, 0.0,
       R"({"name":"multi:softmax","softmax_multiclass_param":{"num_class":"3"}})"},
      {"count:poisson", [](ObjectiveParts&) {}, 0.7,
       R"({"name":"count:poisson","poisson_regression_param":{"max_delta_step":"0.7"}})"},
      {"reg:tweedie", [](ObjectiveParts& p) { p.tweedie_variance_power = 1.25; }, 0.0,
       R"({"name":"reg:tweedie","tweedie_regression_param":{"tweedie_variance_power":"1.25"}})"},
      {"rank:ndcg", [](ObjectiveParts& p) { p.lambdarank_num_pair_per_sample = 8; }, 0.0,
       R"({"lambdarank_param":{"lambdarank_bias_norm":"1","lambdarank_normalization":"1",)"
       R"("lambdarank_num_pair_per_sample":"8","lambdarank_pair_method":"topk","lambdarank_score_normalization":"1",)"
       R"("lambdarank_unbiased":"0","ndcg_exp_gain":"1"},"name":"rank:ndcg"})"},
      {"survival:aft",
       [](ObjectiveParts& p) {
         p.aft_loss_distribution = objective::AftDistribution::Extreme;
         p.aft_loss_distribution_scale = 2.0;
       },
       0.0, R"({"aft_loss_param":{"aft_loss_distribution":"extreme","aft_loss_distribution_scale":"2"},)"
            R"("name":"survival:aft"})"},
      {"survival:cox", [](ObjectiveParts&) {}, 0.0, R"({"name":"survival:cox"})"},
  };
  for (const Case& c : cases) {
    ObjectiveParts parts;
    c.edit(parts);
    const ModelObjective o = testing::built_objective(c.name, parts);
    const Value written = objective_to_json(o, c.max_delta_step);
    EXPECT_EQ(json::to_string(written), c.json);
    // Reading the object back gives the same objective.
    const StoredObjectiveParams p = objective_params_from_json(c.name, &written);
    const ModelObjective back = ModelObjective::from_stored(c.name, p, parts.num_class);
    EXPECT_TRUE(*back.objective() == *o.objective()) << c.name;
    EXPECT_EQ(p.max_delta_step, c.max_delta_step);
  }
  // Alphas travel as float32 texts.
  ObjectiveParts parts;
  // Alphas given as doubles are written as the text of their float32 values, so reading them back
  // yields the float32-rounded doubles, not 0.1 exactly.
  parts.quantile_alpha = {0.1, 0.5, 0.9};
  const Value q = objective_to_json(testing::built_objective("reg:quantileerror", parts), 0.0);
  EXPECT_EQ(json::to_string(*q.find("quantile_loss_param")), R"({"quantile_alpha":"[0.1,0.5,0.9]"})");
  EXPECT_EQ(objective_params_from_json("reg:quantileerror", &q).quantile_alpha,
            (std::vector<double>{0.1f, 0.5f, 0.9f}));
}

TEST(XgboostValues, ObjectiveParameters) {
  const auto read = [](const char* name, const char* json) {
    const Value v = json::parse(json);
    return objective_params_from_json(name, &v);
  };
  // With no objective object, or one without the Poisson block, `max_delta_step` falls back to
  // 0.7; an explicit "0" overrides it.
  EXPECT_EQ(objective_params_from_json("count:poisson", nullptr).max_delta_step, 0.7);
  EXPECT_EQ(read("count:poisson", R"({"name": "count:poisson"})").max_delta_step, 0.7);
  EXPECT_EQ(read("count:poisson", R"({"poisson_regression_param": {"max_delta_step": "0"}})").max_delta_step, 0.0);
  // The text 4294967295 reads back as 32, while 8 is kept as given.
  EXPECT_EQ(read("rank:ndcg", R"({"lambdarank_param": {"lambdarank_num_pair_per_sample": "4294967295"}})")
                .lambdarank_num_pair_per_sample,
            32u);
  EXPECT_EQ(read("rank:ndcg", R"({"lambdarank_param": {"lambdarank_num_pair_per_sample": "8"}})")
                .lambdarank_num_pair_per_sample,
            8u);
  // Alpha lists may use parentheses or brackets, with or without spaces inside or around them.
  for (const char* alphas : {R"x("(0.1, 0.5, 0.9)")x", R"("[0.1,0.5,0.9]")", R"(" [0.1, 0.5, 0.9] ")"}) {
    const std::string text = std::string(R"({"quantile_loss_param": {"quantile_alpha": )") + alphas + "}}";
    EXPECT_EQ(read("reg:quantileerror", text.c_str()).quantile_alpha,
              (std::vector<double>{0.1f, 0.5f, 0.9f}));
  }
  // A bare number without brackets reads as a one-entry list.
  EXPECT_EQ(read("reg:quantileerror", R"({"quantile_loss_param": {"quantile_alpha": "0.5"}})").quantile_alpha,
            (std::vector<double>{0.5}));
  // A boolean `true` reads as 1.0 for a real-valued parameter.
  EXPECT_EQ(read("reg:squarederror", R"({"reg_loss_param": {"scale_pos_weight": true}})").scale_pos_weight, 1.0);
  struct Case {
    const char* json;
    const char* text;
  };
  // Every case is read as `reg:squarederror`, so blocks of other objectives are still checked:
  // space-separated or non-string alphas, a trailing space, null, a non-object block, a negative
  // count and an unknown AFT distribution each fail, the message quoting the JSON text.
  const Case cases[] = {
      {R"({"quantile_loss_param": {"quantile_alpha": "0.1 0.5"}})", "invalid `quantile_alpha` \"0.1 0.5\""},
      {R"({"quantile_loss_param": {"quantile_alpha": 0.5}})", "invalid `quantile_alpha` 0.5"},
      {R"({"quantile_loss_param": {"quantile_alpha": "[0.5, \"a\"]"}})", "invalid `quantile_alpha` \"[0.5, \\\"a\\\"]\""},
      {R"({"reg_loss_param": {"scale_pos_weight": "1 "}})", "invalid `scale_pos_weight` \"1 \""},
      {R"({"reg_loss_param": {"scale_pos_weight": null}})", "invalid `scale_pos_weight` null"},
      {R"({"reg_loss_param": [1]})", "objective parameter block `reg_loss_param` is not an object: [1]"},
      {R"({"lambdarank_param": {"lambdarank_num_pair_per_sample": "-1"}})",
       "invalid `lambdarank_num_pair_per_sample` \"-1\""},
      {R"({"aft_loss_param": {"aft_loss_distribution": "weibull"}})", "invalid `aft_loss_distribution` \"weibull\""},
  };
  for (const Case& c : cases) {
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.text,
                         read("reg:squarederror", c.json));
  }
}

TEST(XgboostValues, BaseScore) {
  objective::ObjectiveParts parts;
  // The logistic loss is built before `num_class` becomes 3, so only the softprob loss sees three
  // classes.
  const auto logistic = testing::built_objective("binary:logistic", parts).build_loss(1, 0.0);
  parts.num_class = 3;
  const auto softprob = testing::built_objective("multi:softprob", parts).build_loss(1, 0.0);
  const std::vector<float> zero = {0.0f};
  // A stored margin of 0 is written as 0.5, the logistic of 0, while softprob zeros stay 0;
  // numbers come out in plain decimal with no exponent or trailing '.0', so 1e-7 is 0.0000001 and
  // 1e20 a 21-digit integer.
  EXPECT_EQ(format_base_score(zero, *logistic), "[0.5]");
  EXPECT_EQ(format_base_score(std::vector<float>{0.0f, 0.0f, 0.0f}, *softprob), "[0,0,0]");
  EXPECT_EQ(format_base_score(std::vector<float>{1e-7f, -2.0f, 1e20f}, *softprob),
            "[0.0000001,-2,100000000000000000000]");
  for (const char* text : {"[0.5]", "[5E-1]", " [ 0.5 ] "}) {
    // Parsing inverts the transform: "[0.5]" in any spelling (exponent, spaces) gives margin 0 for
    // the logistic loss.
    EXPECT_EQ(parse_base_score(text, logistic.get(), 1), zero) << text;
  }
  // One entry is repeated for each of the 3 outputs, and softprob leaves 0.1 unchanged; with no
  // loss (`nullptr`) the value is kept as written.
  EXPECT_EQ(parse_base_score("[0.1]", softprob.get(), 3), (std::vector<float>{0.1f, 0.1f, 0.1f}));
  EXPECT_EQ(parse_base_score("[0.25]", nullptr, 1), (std::vector<float>{0.25f}));
  struct Case {
    const char* text;
    std::uint64_t outputs;
    const char* message;
  };
  // The text must be a bracketed, non-empty list without a trailing comma; its length must be 1 or
  // the output count, and a single entry is refused above 65536 outputs.
  const Case cases[] = {
      {"0.5", 1, "invalid `base_score` `0.5`"},
      {"[]", 1, "invalid `base_score` `[]`"},
      {"[0.5,]", 1, "invalid `base_score` `[0.5,]`"},
      {"[", 1, "invalid `base_score` `[`"},
      {"[0.5, 0.5]", 1, "`base_score` has 2 entries for 1 outputs"},
      {"[0.5, 0.5]", 3, "`base_score` has 2 entries for 3 outputs"},
      {"[0.5]", 65537,
       "`base_score` has one entry for 65537 outputs; above 65536 outputs it must list one entry per output"},
  };
  for (const Case& c : cases) {
    EXPECT_TERVANE_ERROR(ErrorKind::ModelFormat, std::string("model format error: ") + c.message,
                         parse_base_score(c.text, nullptr, c.outputs));
  }
}

}  // namespace
}  // namespace tervane::model::xgboost
