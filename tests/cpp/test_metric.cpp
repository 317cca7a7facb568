// Metric choices, their names and factory, cutoff parsing, the standard forms of the
// Metric interface and the custom metric.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "metric/custom_metric.h"
#include "metric/eval_metric.h"
#include "metric/metric.h"
#include "objective/objective.h"
#include "panic.h"

namespace tervane::metric {
namespace {

using objective::AftDistribution;
using objective::DistFamily;

// Runs f and returns the message of a TervaneError it throws, or "<no error>" when f returns
// normally, so tests can compare whole messages; any other exception type propagates to the test
// unchanged.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const TervaneError& e) {
    return e.what();
  }
  return "<no error>";
}

// The tweedie rho is printed like six significant digits: 1.2345678 gives 1.23457, 1.999999 rounds
// up to 2, and 1.999994 stays 1.99999. A ranking cutoff of 0, like no cutoff, prints the bare tag
// name.
TEST(EvalMetric, DisplayNames) {
  const struct {
    EvalMetric metric;
    const char* name;
  } cases[] = {
      {EvalMetric::plain(MetricTag::Rmse), "rmse"},
      {EvalMetric::plain(MetricTag::IntervalRegressionAccuracy), "interval-regression-accuracy"},
      {EvalMetric::mphe(2.5), "mphe"},
      {EvalMetric::ranking(MetricTag::Ndcg, std::nullopt), "ndcg"},
      {EvalMetric::ranking(MetricTag::Ndcg, 10), "ndcg@10"},
      {EvalMetric::ranking(MetricTag::Map, 0), "map"},
      {EvalMetric::ranking(MetricTag::Pre, 3), "pre@3"},
      {EvalMetric::tweedie(1.5), "tweedie-nloglik@1.5"},
      {EvalMetric::tweedie(1.0), "tweedie-nloglik@1"},
      {EvalMetric::tweedie(1.2345678), "tweedie-nloglik@1.23457"},
      {EvalMetric::tweedie(1.999999), "tweedie-nloglik@2"},
      {EvalMetric::tweedie(1.999994), "tweedie-nloglik@1.99999"},
      {EvalMetric::quantile({0.1, 0.9}), "quantile"},
      {EvalMetric::expectile({0.5}), "expectile"},
      {EvalMetric::aft(1.5, AftDistribution::Logistic), "aft-nloglik"},
      {EvalMetric::nll(DistFamily::Gamma), "nll"},
      {EvalMetric::crps(DistFamily::Poisson), "crps"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.metric.name(), c.name);
  // Each trait's name must look up the tag whose index it sits at, so kMetricTraits has to stay in
  // MetricTag order.
  for (std::size_t i = 0; i < kMetricTagCount; ++i) {
    EXPECT_EQ(metric_tag_from_name(kMetricTraits[i].name), static_cast<MetricTag>(i));
  }
  // Lookup is exact text matching: uppercase is not folded, and an @k suffix is not split off
  // here; the cutoff is parsed separately by rank_cutoff.
  EXPECT_EQ(metric_tag_from_name("RMSE"), std::nullopt);
  EXPECT_EQ(metric_tag_from_name("ndcg@5"), std::nullopt);
}

// clone must copy the alpha list deeply: equal contents but separate storage, so the copy cannot
// alias the original's vector.
TEST(EvalMetric, PayloadsAndCopies) {
  const EvalMetric q = EvalMetric::quantile({0.1, 0.5, 0.9});
  const EvalMetric copy = q.clone();
  EXPECT_EQ(copy, q);
  EXPECT_EQ(copy.alphas(), q.alphas());
  EXPECT_NE(copy.alphas().data(), q.alphas().data());
  // A cutoff of 0 is stored as no cutoff, which is why "map" with 0 prints without @0 above.
  EXPECT_EQ(EvalMetric::ranking(MetricTag::Pre, 0).cutoff(), std::nullopt);
  EXPECT_EQ(EvalMetric::ranking(MetricTag::Pre, 7).cutoff(), 7u);
  EXPECT_EQ(EvalMetric::aft(2.0, AftDistribution::Extreme).aft_params().distribution,
            AftDistribution::Extreme);
  EXPECT_EQ(EvalMetric::nll(DistFamily::NegativeBinomial).family(), DistFamily::NegativeBinomial);
  // Equality compares payloads as well as tags, and nll and crps of one family are still different
  // choices.
  EXPECT_NE(EvalMetric::tweedie(1.5), EvalMetric::tweedie(1.6));
  EXPECT_NE(EvalMetric::nll(DistFamily::Gamma), EvalMetric::crps(DistFamily::Gamma));
  // Asking a choice for a payload it does not carry is a broken invariant.
  EXPECT_THROW(EvalMetric::plain(MetricTag::Rmse).slope(), Panic);
  // The constructors check their pairing too: Mphe must come from mphe() with its slope, and Auc
  // takes no cutoff through ranking().
  EXPECT_THROW(EvalMetric::plain(MetricTag::Mphe), Panic);
  EXPECT_THROW(EvalMetric::ranking(MetricTag::Auc, 3), Panic);
}

// With two target columns each width doubles; quantile reports one output per alpha per target, so
// three alphas over two targets gives 6.
TEST(EvalMetric, BuiltMetricsAnswerTheInterface) {
  // Six labels with n_targets 2 and n_rows 3 form a 3 by 2 label matrix, so rows times targets
  // matches the label count.
  const std::vector<float> labels(6, 1.0f);
  data::MetaInfo two_columns;
  two_columns.labels = std::span<const float>(labels);
  two_columns.n_targets = 2;
  two_columns.n_rows = 3;
  const struct {
    EvalMetric choice;
    const char* name;
    std::uint64_t width;
  } cases[] = {
      {EvalMetric::plain(MetricTag::Rmse), "rmse", 2},
      {EvalMetric::plain(MetricTag::Rmsle), "rmsle", 2},
      {EvalMetric::plain(MetricTag::Mae), "mae", 2},
      {EvalMetric::plain(MetricTag::Mape), "mape", 2},
      {EvalMetric::mphe(1.0), "mphe", 2},
      {EvalMetric::plain(MetricTag::LogLoss), "logloss", 2},
      {EvalMetric::plain(MetricTag::Error), "error", 2},
      {EvalMetric::plain(MetricTag::PoissonNLogLik), "poisson-nloglik", 2},
      {EvalMetric::plain(MetricTag::GammaNLogLik), "gamma-nloglik", 2},
      {EvalMetric::tweedie(1.2345678), "tweedie-nloglik@1.23457", 2},
      {EvalMetric::quantile({0.1, 0.5, 0.9}), "quantile", 6},
      {EvalMetric::expectile({0.2, 0.8}), "expectile", 4},
  };
  for (const auto& c : cases) {
    // The argument to build is the model's output count, the same number the multiclass error
    // below echoes.
    const auto metric = c.choice.build(1);
    EXPECT_EQ(metric->name(), c.name);
    EXPECT_FALSE(metric->maximize()) << c.name;
    EXPECT_TRUE(metric->supports_label_matrix()) << c.name;
    EXPECT_EQ(metric->prediction_width(two_columns), c.width) << c.name;
    // A default MetaInfo counts as a single target, so each expected width is halved, for example
    // 3 for three quantile alphas.
    EXPECT_EQ(metric->prediction_width(data::MetaInfo{}), c.width / 2) << c.name;
  }
}

TEST(EvalMetric, TweedieMetricKeepsUnroundedRho) {
  // Name rounded to 1.23457, formula with 1.2345678: the two powers give different values.
  const std::vector<float> p = {2.0f};
  const std::vector<float> y = {3.0f};
  const double rho = 1.2345678;
  // One row, unweighted: p^(2-rho)/(2-rho) minus y times p^(1-rho)/(1-rho), with p = 2, y = 3 and
  // the full-precision rho.
  const double expected = std::pow(2.0, 2 - rho) / (2 - rho) - 3.0 * std::pow(2.0, 1 - rho) / (1 - rho);
  EXPECT_DOUBLE_EQ(EvalMetric::tweedie(rho).build(1)->eval(p, y, std::nullopt), expected);
}

// Both 1 and 0 outputs are refused at build time, and the message repeats the count it got.
TEST(EvalMetric, MulticlassMetricsNeedSeveralOutputs) {
  EXPECT_EQ(error_text([] { EvalMetric::plain(MetricTag::MLogLoss).build(1); }),
            "invalid parameter `eval_metric`: `mlogloss` scores one probability per class and "
            "needs a multiclass model, got 1 output(s)");
  EXPECT_EQ(error_text([] { EvalMetric::plain(MetricTag::MError).build(0); }),
            "invalid parameter `eval_metric`: `merror` scores one probability per class and "
            "needs a multiclass model, got 0 output(s)");
}

// rank_cutoff gets the whole text for its messages and the part after '@' separately; leading
// zeros are accepted (007 gives 7), and the largest 64-bit value is accepted while one more is
// refused.
TEST(RankCutoff, ParsesPositiveIntegers) {
  EXPECT_EQ(rank_cutoff("ndcg", std::nullopt), std::nullopt);
  EXPECT_EQ(rank_cutoff("ndcg@007", "007"), 7u);
  EXPECT_EQ(rank_cutoff("map@18446744073709551615", "18446744073709551615"),
            18446744073709551615ull);
  const struct {
    const char* text;
    const char* suffix;
    const char* message;
  } refused[] = {
      {"ndcg@0", "0", "`ndcg@0`: the `@k` cutoff must be a positive integer"},
      {"ndcg@+5", "+5", "`ndcg@+5`: the `@k` cutoff must be a positive integer"},
      {"ndcg@5 ", "5 ", "`ndcg@5 `: the `@k` cutoff must be a positive integer"},
      {"ndcg@", "", "`ndcg@`: the `@k` cutoff must be a positive integer"},
      {"pre@18446744073709551616", "18446744073709551616",
       "`pre@18446744073709551616`: the `@k` cutoff must be a positive integer"},
      {"map@5-", "5-", "`map@5-`: the `-` variants of the ranking metrics are not implemented"},
      {"map@-", "-", "`map@-`: the `-` variants of the ranking metrics are not implemented"},
      {"map@5@2", "5@2", "`map@5@2`: the `@k` cutoff must be a positive integer"},
  };
  // Zero, a sign, trailing space, an empty suffix, overflow and a second '@' all get the generic
  // message; any suffix ending in '-' gets the unimplemented-variant message instead. Each is
  // prefixed with the eval_metric parameter text.
  for (const auto& c : refused) {
    EXPECT_EQ(error_text([&] { rank_cutoff(c.text, std::string_view(c.suffix)); }),
              std::string("invalid parameter `eval_metric`: ") + c.message);
  }
}

// Labels are only required once n_rows is above zero; an absent span and a present but empty span
// give the same message, naming the metric.
TEST(StandardForms, ValidateInfoNeedsLabelsWhenThereAreRows) {
  const std::vector<float> empty;
  const std::vector<float> one = {1.0f};
  data::MetaInfo no_rows;
  data::MetaInfo rows_without_labels;
  rows_without_labels.n_rows = 4;
  // The copy keeps n_rows 4 and adds an empty span, separating "labels present but empty" from
  // "labels absent".
  data::MetaInfo rows_with_empty_labels = rows_without_labels;
  rows_with_empty_labels.labels = std::span<const float>(empty);
  data::MetaInfo labelled;
  labelled.n_rows = 1;
  labelled.labels = std::span<const float>(one);

  // A plain choice, a payload choice and a multi-output choice share the same check, and each
  // message names its own metric.
  for (const EvalMetric& choice : {EvalMetric::plain(MetricTag::Rmse), EvalMetric::tweedie(1.5),
                                   EvalMetric::quantile({0.5})}) {
    const auto metric = choice.build(1);
    EXPECT_NO_THROW(metric->validate_info(no_rows));
    EXPECT_NO_THROW(metric->validate_info(labelled));
    const std::string want =
        "invalid labels: missing; metric `" + choice.name() + "` needs labels";
    EXPECT_EQ(error_text([&] { metric->validate_info(rows_without_labels); }), want);
    EXPECT_EQ(error_text([&] { metric->validate_info(rows_with_empty_labels); }), want);
  }
}

// Records what the standard eval_info form hands to eval_grouped.
class Recorder final : public StandardMetric {
 public:
  std::string_view name() const override { return "recorder"; }
  bool maximize() const override { return false; }
  // Returns 0 and records nothing; only eval_info, which goes through eval_grouped, is exercised
  // below.
  double eval(std::span<const float>, std::span<const float>, Weights) const override { return 0; }
  // Copies what it receives into the mutable fields and returns the prediction count, so the
  // result shows that it ran and with how many predictions.
  double eval_grouped(std::span<const float> preds, std::span<const float> labels,
                      Weights weights, const GroupInfo* groups) const override {
    seen_labels = std::vector<float>(labels.begin(), labels.end());
    seen_weights = weights ? std::optional(std::vector<float>(weights->begin(), weights->end()))
                           : std::nullopt;
    seen_groups = groups;
    return static_cast<double>(preds.size());
  }
  // Delegates to eval_info_by_rows, the shared helper this recorder exists to observe.
  double eval_info(std::span<const float> preds, const MetaInfo& info) const override {
    return eval_info_by_rows(*this, preds, info);
  }
  bool supports_label_matrix() const override { return false; }

  // Mutable because eval_grouped is const; each call overwrites all three fields.
  mutable std::vector<float> seen_labels;
  mutable std::optional<std::vector<float>> seen_weights;
  mutable const GroupInfo* seen_groups = nullptr;
};

TEST(StandardForms, EvalInfoByRows) {
  const std::vector<float> preds(6, 0.5f);
  const std::vector<float> labels = {1, 2, 3, 4, 5, 6};
  const std::vector<float> weights = {0.5f, 2.0f, 3.0f};
  const GroupInfo groups{{0, 1, 3}};
  Recorder r;

  data::MetaInfo single;
  // Only the first three labels, so one target column matches n_rows 3.
  single.labels = std::span<const float>(labels).first(3);
  single.weights = std::span<const float>(weights);
  single.groups = &groups;
  single.n_rows = 3;
  // The result is 6, the full prediction count, so the helper passes preds on untrimmed even
  // though there are three rows.
  EXPECT_EQ(r.eval_info(preds, single), 6.0);
  EXPECT_EQ(r.seen_labels, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(r.seen_weights, weights);
  EXPECT_EQ(r.seen_groups, &groups);

  // A label matrix: all cells, each row weight repeated per column, no groups.
  data::MetaInfo matrix = single;
  matrix.labels = std::span<const float>(labels);
  // Three rows by two targets uses all six labels.
  matrix.n_targets = 2;
  EXPECT_EQ(r.eval_info(preds, matrix), 6.0);
  EXPECT_EQ(r.seen_labels, labels);
  // Row weights 0.5, 2, 3 expand row-major: row i's weight fills cells 2i and 2i+1.
  EXPECT_EQ(r.seen_weights, (std::vector<float>{0.5f, 0.5f, 2.0f, 2.0f, 3.0f, 3.0f}));
  // Groups are dropped for the matrix even though info.groups still points at them.
  EXPECT_EQ(r.seen_groups, nullptr);

  // Without row weights, nothing is passed on, not a vector of ones.
  matrix.weights = std::nullopt;
  r.eval_info(preds, matrix);
  EXPECT_EQ(r.seen_weights, std::nullopt);

  // A broken layout gives NaN without calling eval_grouped.
  data::MetaInfo broken = single;
  // Four rows against three labels breaks rows times targets equals label count.
  broken.n_rows = 4;
  // Cleared so that a still-empty vector afterwards proves eval_grouped was never called.
  r.seen_labels.clear();
  EXPECT_TRUE(std::isnan(r.eval_info(preds, broken)));
  EXPECT_TRUE(r.seen_labels.empty());
}

TEST(CellWeightsAndColumns, FitsAndSizes) {
  const std::vector<float> w(3, 1.0f);
  // With no weights, any cell count fits; with weights, the weight count times the repeat must
  // equal it: 3 times 2 is 6, so 6 fits and 5 does not.
  EXPECT_TRUE((CellWeights{std::nullopt, 1}.fits(17)));
  EXPECT_TRUE((CellWeights{std::span<const float>(w), 2}.fits(6)));
  EXPECT_FALSE((CellWeights{std::span<const float>(w), 2}.fits(5)));
  // A wrapped product must not pass.
  EXPECT_FALSE((CellWeights{std::span<const float>(w), (1ull << 63) + 1}.fits(3)));
  // at(cell) reads the weight of row cell / repeat: cell 5 with repeat 2 reads row 2.
  EXPECT_EQ((CellWeights{std::span<const float>(w), 2}.at(5)), 1.0f);

  // ColumnView{v, start, stride} reads v[start], v[start+stride], and so on: start 1 stride 3
  // covers indices 1 and 4 (size 2), start 0 stride 3 covers 0, 3, 6, and a start at the end is
  // empty.
  const std::vector<float> v = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ((ColumnView{v, 0, 1}.size()), 7u);
  EXPECT_EQ((ColumnView{v, 1, 3}.size()), 2u);
  EXPECT_EQ((ColumnView{v, 0, 3}.size()), 3u);
  EXPECT_EQ((ColumnView{v, 7, 3}.size()), 0u);
  // Start 2, stride 3: element 1 is v[5], which is 5.
  EXPECT_EQ((ColumnView{v, 2, 3}[1]), 5.0f);
}

TEST(CustomMetric, ChecksShapesBeforeCallingBack) {
  int calls = 0;
  // The callback encodes its input sizes as predictions times 100 plus labels times 10 plus
  // weights, so 630 means 6, 3 and none, and 633 adds three weights.
  CustomMetric metric("mine", [&](std::span<const float> p, std::span<const float> y,
                                  Weights w) {
    ++calls;
    return static_cast<double>(p.size() * 100 + y.size() * 10 + (w ? w->size() : 0));
  }, true);
  EXPECT_EQ(metric.name(), "mine");
  EXPECT_TRUE(metric.maximize());
  EXPECT_TRUE(metric.supports_label_matrix());
  // A custom metric does not know its prediction width, so it reports none.
  EXPECT_EQ(metric.prediction_width(data::MetaInfo{}), std::nullopt);

  const std::vector<float> six(6, 1.0f);
  const std::vector<float> four(4, 1.0f);
  const std::vector<float> three(3, 1.0f);
  const std::span<const float> none;
  EXPECT_EQ(metric.eval(six, three, std::nullopt), 630.0);
  EXPECT_EQ(metric.eval_grouped(six, three, std::span<const float>(three), nullptr), 633.0);
  EXPECT_EQ(calls, 2);
  // Six predictions over four labels, no labels, three over four, and four weights for three
  // labels all return NaN without calling back; the call count stays at 2.
  EXPECT_TRUE(std::isnan(metric.eval(six, four, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval(six, none, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval(three, four, std::nullopt)));
  EXPECT_TRUE(std::isnan(metric.eval(six, three, std::span<const float>(four))));
  EXPECT_EQ(calls, 2);

  // A label matrix passes all cells with the row weights repeated per column.
  data::MetaInfo info;
  info.labels = std::span<const float>(six);
  info.n_targets = 2;
  info.weights = std::span<const float>(three);
  info.n_rows = 3;
  // 666: six predictions, six label cells and the three row weights expanded to six.
  EXPECT_EQ(metric.eval_info(six, info), 666.0);
  info.n_rows = 2;  // broken layout
  EXPECT_TRUE(std::isnan(metric.eval_info(six, info)));

  data::MetaInfo rows_without_labels;
  rows_without_labels.n_rows = 2;
  // Missing labels get the same message form as the built-in metrics, with the custom name
  // inserted.
  EXPECT_EQ(error_text([&] { metric.validate_info(rows_without_labels); }),
            "invalid labels: missing; metric `mine` needs labels");
}

}  // namespace
}  // namespace tervane::metric
