// gblinear: coordinate descent reaches the least-squares and ridge solutions, L1 keeps
// weights at zero, biases alone without features, nothing moves without rows, zeros and
// missing values leave a column alike, continued training, callbacks, refusals, threads.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "data_testing.h"
#include "objective/custom.h"
#include "training/eval.h"
#include "training/gblinear.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane::training {
namespace {

using namespace tervane::training_testing;

// y = 1.5 + 2 x0 - x1 + 0.5 x2 + noise over uniform features.
data::DMatrix linear_data(std::uint64_t rows, std::uint64_t seed) {
  return make_data(rows, 3, seed, 0.0, [](std::span<const float> x) {
    // The sine term keeps the labels off any exact linear fit, so the tests compare against the
    // computed ridge minimiser rather than the coefficients written here.
    return 1.5f + 2.0f * x[0] - x[1] + 0.5f * x[2] + 0.1f * std::sin(37.0f * x[0] * x[1]);
  });
}

// The minimiser of 1/2 |y - b - Xw|^2 + lambda/2 |w|^2 (bias unpenalised): (bias, w...).
std::vector<double> ridge(const data::DMatrix& d, double lambda) {
  // One extra unknown for the bias: with 3 features the normal equations form a 4 by 4 system, so
  // n is 4.
  const std::uint64_t n = d.n_cols() + 1;
  std::vector<double> a(n * n, 0.0);
  std::vector<double> rhs(n, 0.0);
  for (std::uint64_t r = 0; r < d.n_rows(); ++r) {
    // Each row gets a leading 1, so the solution's index 0 is the bias and indices 1..3 are the
    // feature weights.
    std::vector<double> x = {1.0};
    for (std::uint64_t c = 0; c < d.n_cols(); ++c) x.push_back(*d.get(r, c));
    for (std::uint64_t i = 0; i < n; ++i) {
      rhs[i] += x[i] * (*d.labels())[r];
      for (std::uint64_t j = 0; j < n; ++j) a[i * n + j] += x[i] * x[j];
    }
  }
  // The diagonal is raised from index 1 on, so the bias stays unpenalised, as the formula above
  // states.
  for (std::uint64_t i = 1; i < n; ++i) a[i * n + i] += lambda;
  for (std::uint64_t i = 0; i < n; ++i) {  // Gauss-Jordan; the matrix is well conditioned
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      // No pivoting: each pass clears column i from every other row, so the matrix ends diagonal
      // rather than triangular.
      const double f = a[j * n + i] / a[i * n + i];
      for (std::uint64_t k = 0; k < n; ++k) a[j * n + k] -= f * a[i * n + k];
      rhs[j] -= f * rhs[i];
    }
  }
  // After elimination only the diagonal is left, so dividing each right-hand side by its pivot
  // gives the solution.
  for (std::uint64_t i = 0; i < n; ++i) rhs[i] /= a[i * n + i];
  return rhs;
}

// The optional callback records each round's iteration number, and it also checks that gblinear
// rounds carry no metric values and no reporter.
TrainResult run(const config::TrainingParams& p, const data::DMatrix& d, std::uint64_t rounds,
                const model::BoostedModel* init = nullptr, std::vector<std::uint64_t>* iterations = nullptr) {
  Trainer t(p, d, rounds);
  t.init_model = init;
  if (iterations != nullptr) {
    t.on_round([iterations](const RoundEval& e) {
      EXPECT_TRUE(e.values().empty());
      EXPECT_EQ(e.reporter(), nullptr);
      iterations->push_back(e.iteration());
      return RoundAction::Continue;
    });
  }
  // train is called on an rvalue, so the trainer is consumed by the call.
  return std::move(t).train();
}

TEST(Gblinear, ReachesTheRidgeSolution) {
  const data::DMatrix d = linear_data(400, 3);
  // Lambda 0 gives the ordinary least-squares fit, and lambda 25 a visibly shrunk ridge fit; both
  // must agree with the direct solve to 1e-4.
  for (const double lambda : {0.0, 25.0}) {
    // With eta 1 and base_score 0, each coordinate takes a full step from zero margins, and 60
    // rounds are expected to converge.
    config::TrainingParams p = params(R"({"booster": "gblinear", "eta": 1, "base_score": 0})");
    p.lambda = lambda;
    const model::BoostedModel m = run(p, d, 60).model;
    ASSERT_TRUE(m.linear);
    EXPECT_TRUE(m.trees().empty());
    const std::vector<double> want = ridge(d, lambda);
    EXPECT_NEAR(m.linear->bias[0], want[0], 1e-4);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(m.linear->weights[j], want[j + 1], 1e-4) << "feature " << j;
  }
  // eta scales each step: after one round with eta 0.5 the bias has moved half way.
  const model::BoostedModel half = run(params(R"({"booster": "gblinear", "eta": 0.5, "base_score": 0})"), d, 1).model;
  double mean = 0.0;
  for (const float y : *d.labels()) mean += y;
  // From zero margins the first bias step is scaled by eta, so the test expects half the label
  // mean; for example, a mean of 2.0 would give a bias of 1.0.
  EXPECT_NEAR(half.linear->bias[0], 0.5 * mean / 400.0, 1e-5);
}

TEST(Gblinear, L1KeepsWeightsAtZero) {
  const data::DMatrix d = linear_data(300, 4);
  // Alpha 1e6 is far larger than any gradient sum over 300 rows, so the L1 threshold holds every
  // weight at zero while the unpenalised bias still moves.
  const model::BoostedModel m = run(params(R"({"booster": "gblinear", "alpha": 1e6})"), d, 5).model;
  // The bit comparison means a weight of -0.0 would fail as well.
  for (const float w : m.linear->weights) EXPECT_EQ(bits(w), bits(0.0f));
  EXPECT_NE(m.linear->bias[0], 0.0f);
}

TEST(Gblinear, BiasesAloneAndNoRows) {
  const LinearSettings s{1.0, 0.0, 0.0};
  {  // Rows without features: only the biases move, each output by -G / H.
    const FeatureColumns columns = FeatureColumns::from_dmatrix(data::DMatrix(4, 0, data::DenseStorage{}));
    // Pairs are interleaved by output: row r's pair for output k sits at index 2r + k, so output 0
    // reads indices 0, 2, 4 and 6.
    std::vector<GradPair> g = {{1, 1}, {-2, 2}, {3, 1}, {0, 2}, {1, 1}, {2, 2}, {1, 1}, {0, 2}};
    std::vector<float> margins(8, 0.0f);
    model::LinearModel lin{{}, {0.0f, 0.0f}};
    coordinate_round(columns, s, 2, g, margins, lin);
    EXPECT_EQ(lin.bias[0], -1.5f);  // output 0: G = 1 + 3 + 1 + 1, H = 4
    EXPECT_EQ(lin.bias[1], 0.0f);   // output 1: G = -2 + 0 + 2 + 0
    // The margins take the same interleaved layout and shift by the bias change of their output.
    expect_same_bits(margins, std::vector<float>{-1.5f, 0, -1.5f, 0, -1.5f, 0, -1.5f, 0});
  }
  {  // No rows: nothing moves.
    // Zero rows and three features give empty gradient and margin vectors.
    const FeatureColumns columns = FeatureColumns::from_dmatrix(data::DMatrix(0, 3, data::DenseStorage{}));
    std::vector<GradPair> g;
    std::vector<float> margins;
    model::LinearModel lin{{0.5f, 0.25f, -1.0f}, {2.0f}};
    coordinate_round(columns, s, 1, g, margins, lin);
    expect_same_bits(lin.weights, std::vector<float>{0.5f, 0.25f, -1.0f});
    expect_same_bits(lin.bias, std::vector<float>{2.0f});
  }
}

TEST(Gblinear, ZerosAndMissingValuesAreLeftOut) {
  // The same values dense with zeros, dense with NaN for the zeros, and sparse.
  const std::vector<float> values = {1.5f, 0.0f, -2.0f, 0.0f, 0.0f, 3.0f, 0.5f, 1.0f, 0.0f, -1.0f, 2.0f, 0.25f};
  const std::vector<float> labels = {1.0f, -2.0f, 0.5f, 3.0f};
  std::vector<float> with_nan = values;
  for (float& v : with_nan) v = v == 0.0f ? NAN : v;
  std::vector<std::uint64_t> indptr = {0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  for (std::uint64_t r = 0; r < 4; ++r) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // Only the zeros in column 1 are dropped, so the CSR copy holds stored zeros in columns 0
      // and 2 and absent cells in column 1.
      if (values[r * 3 + c] == 0.0f && c == 1) continue;  // some zeros stored, some not
      indices.push_back(c);
      stored.push_back(values[r * 3 + c]);
    }
    indptr.push_back(indices.size());
  }
  const data::DMatrix dense = data::DMatrix::from_dense_vec(std::vector<float>(values), 4, 3).with_label_matrix(labels, 1);
  const data::DMatrix nan = data::DMatrix::from_dense_vec(std::move(with_nan), 4, 3).with_label_matrix(labels, 1);
  const data::DMatrix sparse =
      data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(stored), 3).with_label_matrix(labels, 1);
  // Nonzero lambda and alpha make the regularised update paths take part in the comparison as
  // well.
  const config::TrainingParams p = params(R"({"booster": "gblinear", "lambda": 0.5, "alpha": 0.1})");
  const model::BoostedModel a = run(p, dense, 4).model;
  for (const data::DMatrix* other : {&nan, &sparse}) {
    const model::BoostedModel b = run(p, *other, 4).model;
    // Bit equality requires a stored zero to contribute exactly as an absent or NaN cell does.
    expect_same_bits(a.linear->weights, b.linear->weights);
    expect_same_bits(a.linear->bias, b.linear->bias);
  }
}

TEST(Gblinear, ContinuedTraining) {
  const data::DMatrix d = linear_data(500, 5);
  const config::TrainingParams p = params(R"({"booster": "gblinear", "eta": 0.3, "lambda": 1})");
  const model::BoostedModel whole = run(p, d, 5).model;
  const model::BoostedModel first = run(p, d, 3).model;
  std::vector<std::uint64_t> iterations;
  const model::BoostedModel more = run(p, d, 2, &first, &iterations).model;
  // The continued run numbers its rounds from 0 and does not count the three rounds already in the
  // initial model.
  EXPECT_EQ(iterations, (std::vector<std::uint64_t>{0, 1}));
  // The margins restart from the model's predictions, so only rounding separates the runs.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(more.linear->weights[j], whole.linear->weights[j], 1e-5);
  EXPECT_NEAR(more.linear->bias[0], whole.linear->bias[0], 1e-5);
  // This confirms that the two extra rounds actually changed the model.
  EXPECT_NE(more.linear->bias[0], first.linear->bias[0]);
  // A callback that stops ends training after its round.
  Trainer t(p, d, 10);
  // Stop is returned at iteration 1, the second round, and that round is kept, so the result must
  // match a plain two-round run bit for bit.
  t.on_round([](const RoundEval& e) { return e.iteration() == 1 ? RoundAction::Stop : RoundAction::Continue; });
  const model::BoostedModel two = std::move(t).train().model;
  const model::BoostedModel two_rounds = run(p, d, 2).model;
  expect_same_bits(two.linear->weights, two_rounds.linear->weights);
}

TEST(Gblinear, SameOnOneAndEightThreads) {
  const data::DMatrix d = three_classes(5000);
  config::TrainingParams p =
      params(R"({"booster": "gblinear", "objective": "multi:softprob", "num_class": 3, "lambda": 0.1})");
  p.nthread = 1;
  const model::BoostedModel one = run(p, d, 4).model;
  p.nthread = 8;
  const model::BoostedModel eight = run(p, d, 4).model;
  ASSERT_EQ(one.linear->weights.size(), 15u);
  // Bit equality across thread counts means splitting the work must not change the order of any
  // floating-point sum.
  expect_same_bits(one.linear->weights, eight.linear->weights);
  expect_same_bits(one.linear->bias, eight.linear->bias);
}

TEST(Gblinear, Refusals) {
  const data::DMatrix d = linear_data(50, 6);
  const config::TrainingParams p = params(R"({"booster": "gblinear"})");
  {
    Trainer t(p, d, 2);
    // Adding any evaluation set is enough to trigger the refusal checked below.
    t.eval(d, "train");
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                         "invalid parameter `booster`: gblinear does not yet support evaluation sets or early stopping",
                         std::move(t).train());
  }
  config::TrainingParams q = p;
  q.objective = objective::Objective::custom(std::make_shared<objective::CustomLoss>(
      "reduced", metric::EvalMetric::plain(metric::MetricTag::Rmse),
      [](std::span<const float> preds, std::span<const float> labels, objective::Weights, std::span<GradPair> out) {
        // A squared-error gradient, prediction minus label, with a constant hessian of 1.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{preds[i] - labels[i], 1.0f};
      },
      1, nullptr,
      [](std::uint64_t, std::span<const GradPair> g) {
        return std::optional<objective::ReducedGradient>(objective::ReducedGradient{{g.begin(), g.end()}, 1});
      }));
  EXPECT_TERVANE_ERROR(ErrorKind::InvalidParameter,
                       "invalid parameter `objective`: reduced split gradients require "
                       "`multi_strategy=multi_output_tree` with more than one output",
                       train(q, d, 1));
}

}  // namespace
}  // namespace tervane::training
