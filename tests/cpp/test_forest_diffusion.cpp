// The forest diffusion model: encoding and noise levels, fitting refusals, known laws of a
// mixed table, prefix and thread-count stability, imputation and the two encodings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/forest/model.h"
#include "json/parse.h"
#include "json/writer.h"
#include "pool_testing.h"
#include "rng.h"
#include "test_config_support.h"

namespace tervane::diffusion::forest {
namespace {

using config::testing::error_of;
// NaN marks a missing cell.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Columns: a continuous value tied to the category (cluster means -2 / +2, spreads 0.5 / 1),
// the category (0 or 1, shares 0.3 / 0.7), an integer in [0, 5] and a skewed positive value.
// With `missing`, one cell in seven is missing (never a whole row).
data::DMatrix mixed_table(std::uint64_t rows, bool missing, bool labels = false) {
  // The seed is fixed, so each call with the same arguments builds the same table.
  Rng rng(7);
  std::vector<float> x(rows * 4);
  std::vector<float> y(rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const bool one = rng.next_f64() < 0.7;
    const double g = rng.normal_pair().first;
    x[i * 4] = static_cast<float>(one ? 2.0 + g : -2.0 + 0.5 * g);
    x[i * 4 + 1] = one ? 1.0f : 0.0f;
    x[i * 4 + 2] = static_cast<float>(rng.below(6));
    x[i * 4 + 3] = static_cast<float>(std::exp(rng.normal_pair().first));
    y[i] = one ? 1.0f : 0.0f;
    // Row i with i % 7 == 3 loses column (i / 7) % 4, so the hole rotates: row 3 loses column 0,
    // row 10 column 1, row 17 column 2 and row 24 column 3.
    if (missing && i % 7 == 3) x[i * 4 + (i / 7) % 4] = kNaNf;
  }
  data::DMatrix d = data::DMatrix::from_dense_vec(std::move(x), rows, 4);
  // The label is the category itself, as a single label column.
  return labels ? std::move(d).with_label_matrix(y, 1) : d;
}

// A small, fast fit whose column kinds match mixed_table's four columns.
ForestParams quick(ForestMethod::Kind kind, std::uint64_t n_t = 10, std::uint64_t k = 10, std::uint64_t rounds = 20) {
  ForestParams p;
  p.method.kind = kind;
  p.n_t = NoiseLevels{n_t};
  p.duplicate_k = k;
  p.num_boost_round = rounds;
  p.column_kinds = std::vector<ColumnKind>{ColumnKind::Continuous, ColumnKind::Categorical, ColumnKind::Integer,
                                           ColumnKind::Continuous};
  return p;
}

TEST(ForestEncoding, ColumnsRowsAndLevels) {
  const std::vector<ColumnKind> kinds = {ColumnKind::Categorical, ColumnKind::Categorical, ColumnKind::Integer};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> rows = {2, 3, 1, 0, 3, nan, 5, 3, 4, 2, 3, 2};
  // The rows are row-major, 4 rows by 3 columns. Column 0 holds 2, 0, 5, 2, so its sorted
  // categories are {0, 2, 5}. Column 1 is always 3, and column 2 ignores the NaN, giving 1 to 4.
  const std::vector<Column> cols = encoding::describe_columns(kinds, rows, 3);
  EXPECT_EQ(cols[0].categories, (std::vector<double>{0, 2, 5}));
  EXPECT_EQ(cols[1].categories, (std::vector<double>{3}));
  EXPECT_EQ(cols[1].width(), 0u);
  EXPECT_EQ(cols[2].min, 1);
  EXPECT_EQ(cols[2].max, 4);
  // Width 3 is two dummies for three categories, none for the single-category column and one for
  // the integer column.
  EXPECT_EQ(encoding::encoded_width(cols), 3u);
  struct Case {
    float value;
    std::vector<double> want;
  };
  // The first category, 0, is the all-zero baseline, and each other category lights its own dummy.
  // The integer 7 passes through, although it lies above the recorded max of 4.
  for (const Case& c : {Case{0, {0, 0}}, Case{2, {1, 0}}, Case{5, {0, 1}}}) {
    std::vector<double> out(3);
    const std::vector<float> row = {c.value, 3, 7};
    encoding::encode_row(cols, row, out);
    EXPECT_EQ(out, (std::vector<double>{c.want[0], c.want[1], 7})) << c.value;
  }
  std::vector<double> out(3);
  const std::vector<float> row = {kNaNf, 3, 7};
  encoding::encode_row(cols, row, out);
  // A missing categorical leaves every one of its dummies NaN.
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));

  const std::vector<double> zeros = {-0.0, 0.0, 0.0};
  const std::vector<ColumnKind> one = {ColumnKind::Categorical};
  const std::vector<Column> z = encoding::describe_columns(one, zeros, 1);
  ASSERT_EQ(z[0].categories.size(), 1u);
  // -0.0 and 0.0 collapse into one category, and the stored value keeps the negative sign.
  EXPECT_TRUE(std::signbit(z[0].categories[0]));
  EXPECT_EQ(error_of([&] { encoding::describe_columns(std::vector<ColumnKind>{ColumnKind::Continuous, ColumnKind::Continuous}, std::vector<double>{1, nan}, 2); }),
            "invalid data: column 1 has no observed value");

  EXPECT_EQ(NoiseLevels::try_from(2).time(1), 1.0);
  EXPECT_EQ(NoiseLevels::try_from(50).time(49), 1.0);
  // The last level's time can land one step below 1.0, as 134 levels show.
  EXPECT_EQ(NoiseLevels::try_from(134).time(133), 0.9999999999999999);
  EXPECT_EQ(error_of([] { NoiseLevels::try_from(1); }), "invalid parameter `n_t`: needs at least 2 noise levels, got 1");
  // Noise is a pure function of its arguments, and stream_key keeps the prior and reverse-step
  // streams apart for the same indices.
  EXPECT_EQ(gaussian(5, 3, 2), gaussian(5, 3, 2));
  EXPECT_NE(gaussian(stream_key(0, Stream::Prior), 0, 0), gaussian(stream_key(0, Stream::ReverseStep), 0, 0));
}

TEST(ForestFit, Refusals) {
  ForestParams p = quick(ForestMethod::Kind::Diffusion);
  const data::DMatrix d = mixed_table(40, false);
  struct Case {
    std::function<void(ForestParams&)> change;
    std::function<data::DMatrix()> data;
    std::string text;
  };
  // The first four rows, enough to reach each parameter check.
  const auto same = [&] { return d.select_rows(std::vector<std::uint64_t>{0, 1, 2, 3}); };
  const std::vector<Case> cases = {
      {[](ForestParams& q) { q.method.beta_min = 8.0, q.method.beta_max = 0.1; }, same,
       "invalid parameter `method`: the minimum (8) must be below the maximum (0.1)"},
      {[](ForestParams& q) { q.method.beta_min = 0.0; }, same, "invalid parameter `method`: must be > 0, got 0"},
      {[](ForestParams& q) { q.column_kinds->push_back(ColumnKind::Integer); }, same,
       "dimension mismatch: column_kinds (expected 4, got 5)"},
      {[](ForestParams&) {}, [&] { return same().with_weights(std::vector<float>(4, 1.0f)); },
       "invalid weights: forest models do not support instance weights"},
      {[](ForestParams&) {}, [&] { return same().with_label_matrix(std::vector<float>(8, 1.0f), 2); },
       "invalid labels: forest models do not support label matrices (labels are class labels)"},
      {[](ForestParams& q) { q.column_kinds.reset(); },
       [] { return data::DMatrix::from_dense_vec(std::vector<float>(6, kNaNf), 3, 2); },
       "invalid data: every row is entirely missing"},
      {[](ForestParams& q) { q.column_kinds = std::vector<ColumnKind>{ColumnKind::Categorical}; },
       [] { return data::DMatrix::from_dense_vec(std::vector<float>(3, 2.0f), 3, 1); },
       "invalid data: every column is a single-category categorical: nothing to model"},
      {[](ForestParams& q) { q.column_kinds.reset(); },
       [] {
         // Class 0 owns only row 0, and that row's column 1 is missing.
         return data::DMatrix::from_dense_vec(std::vector<float>{1, kNaNf, 2, 5, 3, 6}, 3, 2)
             .with_label_matrix(std::vector<float>{0, 1, 1}, 1);
       },
       "invalid data: class 0 has no observed value in encoded column 1"},
      // One model per class and noise level: sized before the fit allocates its noise.
      {[](ForestParams& q) { q.n_t = NoiseLevels{std::uint64_t{1} << 40}; }, same,
       "invalid parameter `n_t`: 1099511627776 values do not fit in memory"},
      {[](ForestParams& q) { q.n_t = NoiseLevels{std::uint64_t{1} << 63}; },
       [&] { return same().with_label_matrix(std::vector<float>{0, 1, 0, 1}, 1); },
       "invalid parameter `n_t`: 18446744073709551615 values do not fit in memory"},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so the cases do not leak into one another.
    ForestParams q = p;
    c.change(q);
    const data::DMatrix data = c.data();
    EXPECT_EQ(error_of([&] { ForestModel::fit(q, data); }), c.text);
  }
}

// The share of category one, plus the mean and standard deviation of column 0 for each category.
struct Moments {
  double share_one = 0;
  double mean[2] = {0, 0};
  double sd[2] = {0, 0};
};

// It reads row-major 4-column values, splits rows on column 1 being exactly 1 and uses the
// population formula sd = sqrt(E[x^2] - mean^2). A category with no rows gives NaN.
Moments moments(std::span<const float> v, std::uint64_t rows) {
  Moments out;
  double n[2] = {0, 0};
  double ss[2] = {0, 0};
  for (std::uint64_t i = 0; i < rows; ++i) {
    const int c = v[i * 4 + 1] == 1.0f ? 1 : 0;
    n[c] += 1;
    out.mean[c] += v[i * 4];
    ss[c] += static_cast<double>(v[i * 4]) * v[i * 4];
  }
  out.share_one = n[1] / static_cast<double>(rows);
  for (int c = 0; c < 2; ++c) {
    out.mean[c] /= n[c];
    out.sd[c] = std::sqrt(ss[c] / n[c] - out.mean[c] * out.mean[c]);
  }
  return out;
}

TEST(ForestLaw, SamplesFollowTheMixedTable) {
  for (const bool missing : {false, true}) {
    for (const auto kind : {ForestMethod::Kind::Flow, ForestMethod::Kind::Diffusion}) {
      const ForestModel model = ForestModel::fit(quick(kind, 20, 20, 30), mixed_table(400, missing));
      // The model goes per_output exactly when the training table had missing cells.
      EXPECT_EQ(model.per_output, missing);
      const std::uint64_t n = 1000;
      const Synthetic s = model.sample(n, 3);
      EXPECT_FALSE(s.labels.has_value());
      const Moments got = moments(s.values, n);
      const std::string where = std::string(missing ? "missing " : "") + (kind == ForestMethod::Kind::Flow ? "flow" : "diffusion");
      EXPECT_NEAR(got.share_one, 0.7, 0.08) << where;
      EXPECT_NEAR(got.mean[0], -2.0, 0.4) << where;
      EXPECT_NEAR(got.mean[1], 2.0, 0.4) << where;
      // Diffusion is allowed a wider spread error on the tight cluster (0.6 against 0.3).
      EXPECT_NEAR(got.sd[0], 0.5, kind == ForestMethod::Kind::Flow ? 0.3 : 0.6) << where;
      EXPECT_NEAR(got.sd[1], 1.0, 0.35) << where;
      for (std::uint64_t i = 0; i < n; ++i) {
        const float k = s.values[i * 4 + 2];
        // The decoded integer column must be a whole number within the training range [0, 5].
        EXPECT_TRUE(k == std::round(k) && k >= 0 && k <= 5) << where;
        EXPECT_GT(s.values[i * 4 + 3], 0.0f) << where;
      }
    }
  }
}

TEST(ForestLaw, LabelsPrefixesAndImputation) {
  const data::DMatrix table = mixed_table(300, false, true);
  ForestParams p = quick(ForestMethod::Kind::Diffusion, 20, 20, 30);
  // Column 1 is modelled as continuous here, so imputed values are real numbers that are rounded
  // before being compared with the label.
  p.column_kinds->at(1) = ColumnKind::Continuous;
  const ForestModel model = ForestModel::fit(p, table);
  EXPECT_EQ(model.classes, (std::vector<double>{0, 1}));
  const std::vector<float> labels(200, 0.0f);
  const Synthetic zeros = model.sample_for_labels(labels, 1);
  // Class 0 draws cluster near -2, so column 0 stays below 0.5.
  for (std::uint64_t i = 0; i < 200; ++i) EXPECT_LT(zeros.values[i * 4], 0.5f);
  EXPECT_EQ(error_of([&] { model.sample_for_labels(std::vector<float>{3.0f}, 1); }),
            "invalid labels: label 3 was not a training class");
  // A zero of either sign finds the stored zero.
  EXPECT_EQ(model.class_indices(std::vector<float>{-0.0f, 0.0f}), (std::vector<std::uint64_t>{0, 0}));

  const Synthetic long_run = model.sample(30, 9);
  const Synthetic short_run = model.sample(7, 9);
  // The same seed gives the same leading rows: 7 rows match the first 7 of 30, labels included.
  EXPECT_TRUE(std::equal(short_run.values.begin(), short_run.values.end(), long_run.values.begin()));
  EXPECT_TRUE(std::equal(short_run.labels->begin(), short_run.labels->end(), long_run.labels->begin()));

  // Column 1 is the class itself: drop it and impute it back, with and without repaint.
  std::vector<float> holes(120 * 4);
  const auto& dense = std::get<data::DenseStorage>(table.storage()).values;
  // The holes are the first 120 training rows with column 1 blanked.
  std::copy_n(dense.data(), holes.size(), holes.begin());
  for (std::uint64_t i = 0; i < 120; ++i) holes[i * 4 + 1] = kNaNf;
  const data::DMatrix incomplete =
      data::DMatrix::from_dense_vec(std::vector<float>(holes), 120, 4).with_label_matrix(
          std::span<const float>(*table.labels()).first(120), 1);
  // Each pass runs without repaint and then with Repaint{2, 0.5}.
  for (const auto& repaint : {std::optional<Repaint>{}, std::optional<Repaint>{Repaint{2, 0.5}}}) {
    const Imputations imp = model.impute(incomplete, 2, ImputeOptions{repaint, 5});
    // The output is imputation-major, each imputation holding 120 x 4 values, so index (120 + i) x
    // 4 is row i of the second imputation.
    ASSERT_EQ(imp.values.size(), 2u * 120 * 4);
    std::uint64_t right = 0;
    for (std::uint64_t i = 0; i < 120; ++i) {
      const float* row = imp.values.data() + (120 + i) * 4;
      // Observed cells come back unchanged: column 0 within 1e-4 and the integer column exactly.
      EXPECT_NEAR(row[0], holes[i * 4], 1e-4);
      EXPECT_EQ(row[2], holes[i * 4 + 2]);
      right += std::round(row[1]) == (*table.labels())[i] ? 1 : 0;
    }
    // At least 108 of 120, that is 90 percent, of the imputed classes must match.
    EXPECT_GE(right, 108u);
    const data::DMatrix head = incomplete.select_rows(std::vector<std::uint64_t>{0, 1, 2, 3, 4});
    const Imputations first = model.impute(head, 2, ImputeOptions{repaint, 5});
    // Imputing only the first 5 rows gives the same values as the first 20 of each 480-value block
    // from the full run.
    for (std::uint64_t k = 0; k < 2; ++k) {
      EXPECT_TRUE(std::equal(first.values.begin() + k * 20, first.values.begin() + (k + 1) * 20,
                             imp.values.begin() + k * 480));
    }
  }
}

TEST(ForestSample, Refusals) {
  // Tiny fits; only their refusals are checked.
  const ForestModel flow = ForestModel::fit(quick(ForestMethod::Kind::Flow, 3, 2, 3), mixed_table(50, false));
  const ForestModel diff = ForestModel::fit(quick(ForestMethod::Kind::Diffusion, 3, 2, 3), mixed_table(50, false));
  const data::DMatrix d = mixed_table(5, true);
  EXPECT_EQ(error_of([&] { flow.sample(0, 1); }), "invalid parameter `n_rows`: must be at least 1");
  EXPECT_EQ(error_of([&] { flow.sample_for_labels(std::vector<float>{1.0f}, 1); }),
            "incompatible model for `labels`: the model was fitted without class labels");
  EXPECT_EQ(error_of([&] { flow.impute(d, 1, {}); }),
            "incompatible model for `impute`: imputation needs ForestMethod::Diffusion (flow matching cannot condition "
            "on the observed entries)");
  EXPECT_EQ(error_of([&] { diff.impute(d, 0, {}); }), "invalid parameter `n_imputations`: must be at least 1");
  // 0, 1.5 and NaN are each outside (0, 1].
  for (const double f : {0.0, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_NE(error_of([&] { diff.impute(d, 1, ImputeOptions{Repaint{2, f}, 0}); })
                  .find("invalid parameter `repaint.jump`: must be in (0, 1], got"),
              std::string::npos);
  }
  const data::DMatrix narrow = data::DMatrix::from_dense_vec(std::vector<float>{1, 2}, 1, 2);
  EXPECT_EQ(error_of([&] { diff.impute(narrow, 1, {}); }),
            "dimension mismatch: imputation column count (expected 4, got 2)");
  const data::DMatrix unseen = data::DMatrix::from_dense_vec(std::vector<float>{1, 7, 2, 1}, 1, 4);
  // Imputation refuses categories that were not seen in training.
  EXPECT_EQ(error_of([&] { diff.impute(unseen, 1, {}); }), "invalid data: column 1 has category 7, unseen in training");

  // decode_rows: ties to even, the first largest dummy above 0.5, clamping.
  ForestModel m = diff;
  // With these scales the integer column decodes 2.5 to 2 and 3.5 to 4 (ties to even), and 11 and
  // -3 clamp to 10 and 0. The categories follow the first dummy above 0.5 that holds the largest
  // value: 0.4/0.3 gives 0, 0.6/0.7 gives 2, the tie 0.7/0.7 gives 1, and 0.2/0.2 gives 0.
  m.columns = {Column{ColumnKind::Integer, 0, 10, {}}, Column{ColumnKind::Categorical, 0, 2, {0, 1, 2}}};
  m.scales = {Scale{-1, 2}, Scale{-1, 2}, Scale{-1, 2}};
  const std::vector<double> x = {2.5, 0.4, 0.3, 3.5, 0.6, 0.7, 11.0, 0.7, 0.7, -3.0, 0.2, 0.2};
  std::vector<float> out(8);
  m.decode_rows(x, out);
  EXPECT_EQ(out, (std::vector<float>{2, 0, 4, 2, 10, 1, 0, 0}));
}

TEST(ForestDeterminism, FitsAndDrawsIgnoreTheThreadCount) {
  const data::DMatrix d = mixed_table(120, true, true);
  const ForestParams p = quick(ForestMethod::Kind::Diffusion, 4, 3, 5);
  const ForestModel one = tervane::testing::pool_of(1)->install([&] { return ForestModel::fit(p, d); });
  const ForestModel eight = tervane::testing::pool_of(8)->install([&] { return ForestModel::fit(p, d); });
  // The binary encodings match byte for byte, so the fitted models are identical.
  EXPECT_EQ(one.encode(DiffusionFormat::Binary), eight.encode(DiffusionFormat::Binary));
  // nthread sizes the fit's own pool.
  ForestParams own_pool = p;
  own_pool.training.nthread = 3;
  EXPECT_EQ(ForestModel::fit(own_pool, d).encode(DiffusionFormat::Binary), one.encode(DiffusionFormat::Binary));
  const Synthetic a = tervane::testing::pool_of(1)->install([&] { return one.sample(50, 4); });
  const Synthetic b = tervane::testing::pool_of(8)->install([&] { return eight.sample(50, 4); });
  EXPECT_EQ(a.values, b.values);
}

// The document read in its other forms: keys in another order, unknown keys (nested too),
// objects as arrays of their values, field-less variants as {"tag": null}.
TEST(ForestFormat, JsonReadsEveryAcceptedForm) {
  const ForestModel model =
      ForestModel::fit(quick(ForestMethod::Kind::Diffusion, 3, 2, 3), mixed_table(60, false, true));
  const std::string text = model.encode(DiffusionFormat::Json);
  const json::Value doc = json::parse(text);
  // Decoding and re-encoding returns the canonical text, so every accepted form must reproduce the
  // original bytes exactly.
  const auto read = [](const json::Value& v) {
    return ForestModel::decode(json::to_string(v), DiffusionFormat::Json).encode(DiffusionFormat::Json);
  };
  const auto object = [](std::vector<json::Member> members) {
    // Members are sorted by key, so the written key order is not the one the reader sees.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return json::Value::object(std::move(members));
  };
  // It dereferences the result of find, so each key asked for must be present.
  const auto field = [](const json::Value& v, std::string_view key) { return *v.find(key); };
  const json::Value beta = field(field(doc, "method"), "diffusion");
  const json::Value extra = json::Value(json::Array{json::Value(1.5), json::Value(), object({{"x", json::Value("y")}})});

  // Keys sorted (not the written order), compact, an unknown key at every level.
  json::Value sorted = doc;
  sorted.set("comment", extra);
  json::Value method_fields = beta;
  method_fields.set("note", extra);
  sorted.set("method", object({{"diffusion", method_fields}}));
  json::Array columns;
  for (std::size_t i = 0; i < field(doc, "columns").array_size(); ++i) {
    json::Value c = field(doc, "columns").element(i);
    c.set("unit", extra);
    columns.push_back(std::move(c));
  }
  sorted.set("columns", json::Value(std::move(columns)));
  EXPECT_EQ(read(sorted), text);

  // Every record as the array of its values in table order; a field-less kind as {"tag": null}.
  const auto values_of = [&](const json::Value& v, std::initializer_list<std::string_view> keys) {
    json::Array out;
    for (const std::string_view k : keys) out.push_back(field(v, k));
    return json::Value(std::move(out));
  };
  json::Array cols, scales;
  for (std::size_t i = 0; i < field(doc, "columns").array_size(); ++i) {
    json::Value c = field(doc, "columns").element(i);
    // The kind string becomes a one-member object whose value is null.
    c.set("kind", object({{field(c, "kind").as_string(), json::Value()}}));
    cols.push_back(values_of(c, {"kind", "min", "max", "categories"}));
  }
  for (std::size_t i = 0; i < field(doc, "scales").array_size(); ++i) {
    scales.push_back(values_of(field(doc, "scales").element(i), {"min", "range"}));
  }
  json::Value arrays = doc;
  arrays.set("method", object({{"diffusion", values_of(beta, {"beta_min", "beta_max"})}}));
  arrays.set("columns", json::Value(std::move(cols)));
  arrays.set("scales", json::Value(std::move(scales)));
  EXPECT_EQ(read(values_of(arrays, {"method", "n_t", "columns", "scales", "classes", "class_probs", "per_output",
                                    "models"})),
            text);

  // flow as {"flow": null} reads as the bare tag.
  json::Value flow = doc;
  flow.set("method", object({{"flow", json::Value()}}));
  ForestModel as_flow = model;
  // Reading {"flow": null} yields a default method of the flow kind, so the beta fields are gone.
  as_flow.method = ForestMethod{};
  as_flow.method.kind = ForestMethod::Kind::Flow;
  EXPECT_EQ(read(flow), as_flow.encode(DiffusionFormat::Json));
}

TEST(ForestFormat, RoundTripsAndReaderChecks) {
  const ForestModel model =
      ForestModel::fit(quick(ForestMethod::Kind::Diffusion, 3, 2, 3), mixed_table(60, true, true));
  for (const auto format : {DiffusionFormat::Binary, DiffusionFormat::Json}) {
    const std::string bytes = model.encode(format);
    const ForestModel back = ForestModel::decode(bytes, format);
    EXPECT_EQ(back.columns, model.columns);
    EXPECT_EQ(back.scales, model.scales);
    EXPECT_EQ(back.classes, model.classes);
    EXPECT_EQ(back.models.size(), model.models.size());
    // Re-encoding the decoded model reproduces the same bytes in both formats.
    EXPECT_EQ(back.encode(format), bytes);
  }
  const std::string json = model.encode(DiffusionFormat::Json);
  // The writer puts "method" at offset 4, ahead of "classes", so its output is not in sorted key
  // order.
  EXPECT_EQ(json.substr(0, 60).find("\"method\""), 4u);
  const auto edit = [&](std::string from, std::string to) {
    std::string text = json;
    // Only the first occurrence is replaced; a pattern that is not found fails the test.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return error_of([&] { ForestModel::decode(text, DiffusionFormat::Json); });
  };
  EXPECT_NE(edit("\"n_t\": 3", "\"n_t\": 1").find("needs at least 2 noise levels, got 1"), std::string::npos);
  // per_output must be a JSON boolean; the number 1 is rejected by type.
  EXPECT_NE(edit("\"per_output\": true", "\"per_output\": 1").find("invalid type"), std::string::npos);

  // The container with a class share of -0.5 and with a flow model: validation and round trip.
  ForestModel bad = model;
  bad.class_probs[0] = -0.5;
  EXPECT_EQ(error_of([&] { bad.validate(); }), "model format error: the classes are invalid");
  bad = model;
  bad.class_probs[0] = -0.0;
  // A negative zero share is accepted, but -0.5 is not.
  EXPECT_NO_THROW(bad.validate());
  bad.classes = {-0.0, 0.0};
  // Classes -0.0 and 0.0 count as the same value, so the pair is refused.
  EXPECT_EQ(error_of([&] { bad.validate(); }), "model format error: the classes are invalid");
  bad = model;
  // With one GBDT missing, the count no longer covers each class, level and column.
  bad.models.pop_back();
  EXPECT_NE(error_of([&] { bad.validate(); }).find("GBDTs, expected one per class, level and column"),
            std::string::npos);
}

}  // namespace
}  // namespace tervane::diffusion::forest
