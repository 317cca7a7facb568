// Kernel-ridge inference of Boulevard EBMs: the centred term kernel, Nystrom against the
// exact solver, the pull-back through the main stage, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "inference/ebm.h"
#include "inference/refit.h"
#include "inference/term_kernel.h"
#include "model/model.h"
#include "pool_testing.h"
#include "training/boulevard.h"
#include "training/trainer.h"
#include "training_testing.h"

namespace tervane {
namespace {

using namespace tervane::training_testing;
using inference::EbmInference;
using inference::KernelSolver;
using inference::NoiseVariance;

// Runs f and returns the message of the TervaneError it throws, or "no error" when it returns
// normally; other exception types are not caught here.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const TervaneError& e) {
    return e.what();
  }
  return "no error";
}

// Training and query rows share four features but come from seeds 21 and 22. The model is held by
// shared pointer because EbmInference::fit takes it that way.
struct Fixture {
  data::DMatrix train = regression(300, 4, 21, 0.05);
  data::DMatrix query = regression(50, 4, 22, 0.05);
  std::shared_ptr<const model::BoostedModel> model;
};

Fixture fixture(std::uint64_t interactions) {
  Fixture f;
  const config::TrainingParams p = params(
      R"({"booster": "ebm", "ebm_boulevard": true, "eta": 0.5, "subsample": 0.8, "max_depth": 2, "seed": 3,
          "ebm_interactions": )" +
      std::to_string(interactions) + "}");
  // Trains six rounds of a Boulevard EBM on the 300 training rows.
  f.model = std::make_shared<const model::BoostedModel>(training::train(p, f.train, 6));
  return f;
}

void expect_close(const std::vector<double>& a, const std::vector<double>& b, double rel) {
  ASSERT_EQ(a.size(), b.size());
  // The tolerance is relative to b, with 1e-15 added so that an expected 0 does not demand an
  // exact 0.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], rel * std::fabs(b[i]) + 1e-15) << i;
}

TEST(TermKernel, CentredRowsSumToZeroAndCellProductsMatchRows) {
  const Fixture f = fixture(1);
  const ebm::EbmInfo& record = *f.model->ebm;
  std::vector<inference::TermPart> parts;
  // Terms 0 to 3 are the four main terms, and 1.0 / 0.8 is the inverse of the fixture's subsample.
  for (std::uint32_t t = 0; t < 4; ++t) {
    parts.push_back(inference::TermPart::build(record, f.model->trees(), t, f.train, 1.0 / 0.8));
  }
  const std::uint64_t n = f.train.n_rows();
  // Row sums of one part two ways: the cell counts' product and the sum of every row.
  const inference::TermPart& p = parts[0];
  // counts[c] is how many training rows fall in cell c.
  std::vector<double> counts(p.grid.cells(), 0.0);
  for (const std::uint32_t c : p.cells) counts[c] += 1.0;
  std::vector<double> by_cells(n, 0.0), by_rows(n, 0.0);
  // add_cell_sums_product with these counts must equal adding one cell vector per training row,
  // which tests the cell-level sum against the row-by-row path.
  p.add_cell_sums_product(counts, by_cells);
  inference::TermScratch scratch;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<double> row(n, 0.0);
    p.add_cell_vector(p.cells[i], scratch, row);
    for (std::uint64_t j = 0; j < n; ++j) by_rows[j] += row[j];
  }
  expect_close(by_cells, by_rows, 1e-12);
  // The kernel owns the parts after the move, so p is not used past this point.
  const inference::TermKernel k(std::move(parts), n);
  const std::vector<double> dense = inference::dense(k);
  for (std::uint64_t i = 0; i < n; ++i) {
    double s = 0.0, a = 0.0;
    // Centring makes each kernel row sum to zero, which is checked against the row's absolute sum.
    for (std::uint64_t j = 0; j < n; ++j) s += dense[i * n + j], a += std::fabs(dense[i * n + j]);
    ASSERT_LE(std::fabs(s), 1e-10 * (a + 1.0)) << i;
    // A value equal to itself is not NaN.
    ASSERT_EQ(dense[i * n + i], dense[i * n + i]);
  }
}

TEST(EbmInference, NystromWithEveryLandmarkMatchesExact) {
  const Fixture f = fixture(2);
  // Two pairs give a second stage after the main one.
  ASSERT_EQ(f.model->ebm->stages().size(), 2u);
  const NoiseVariance noise{NoiseVariance::Train{}};
  const EbmInference exact = EbmInference::fit(f.model, f.train, noise, KernelSolver::exact());
  // 1000 landmarks exceed the 300 training rows, so every row is a landmark and Nyström must
  // reproduce the exact solver to 1e-6.
  const EbmInference ny = EbmInference::fit(f.model, f.train, noise, KernelSolver::nystrom(1000, 5));
  const std::vector<double> norms = exact.prediction_norms(f.query);
  expect_close(ny.prediction_norms(f.query), norms, 1e-6);
  const double inv_n = 1.0 / 300.0;
  // No prediction norm falls below 1 / n with n = 300.
  for (const double v : norms) EXPECT_GE(v, inv_n * (1 - 1e-12));
  // With four main terms, term 4 is the first pair.
  for (const std::uint64_t term : {0u, 4u}) {  // a main term and a pair
    expect_close(ny.term_standard_errors(term, f.query), exact.term_standard_errors(term, f.query), 1e-6);
  }
  // One standard error each side at alpha 0.3173.
  const inference::TermBands b = exact.term_bands(4, 0.3173);
  ASSERT_EQ(b.standard_errors.size(), b.shape.values.size());
  for (std::size_t i = 0; i < b.lower.size(); ++i) {
    EXPECT_NEAR(b.upper[i] - b.shape.values[i], b.standard_errors[i], 1e-3 * b.standard_errors[i] + 1e-12);
  }
  // Bit-identical on 1 and 8 threads.
  std::vector<std::vector<double>> runs;
  for (std::size_t threads : {1, 8}) {
    runs.push_back(testing::pool_of(threads)->install([&] {
      // With 64 landmarks Nyström only approximates, yet the result must not depend on the pool
      // size. Term 5 is the second pair.
      const EbmInference e = EbmInference::fit(f.model, f.train, noise, KernelSolver::nystrom(64, 5));
      std::vector<double> out = e.prediction_norms(f.query);
      const std::vector<double> se = e.term_standard_errors(5, f.query);
      out.insert(out.end(), se.begin(), se.end());
      return out;
    }));
  }
  EXPECT_EQ(runs[0], runs[1]);
  const auto ci = exact.confidence_intervals(f.query, 0.05);
  const auto pi = exact.prediction_intervals(f.query, 0.05);
  ASSERT_EQ(ci.size(), 50u);
  for (std::size_t i = 0; i < ci.size(); ++i) {
    // The prediction interval also covers the noise, so its lower edge lies below the confidence
    // interval's.
    EXPECT_LT(pi[i].lower, ci[i].lower);
    // At alpha 0.05 the two-sided normal quantile is 1.959964, so the width is twice that times
    // sqrt(noise variance · norm).
    EXPECT_NEAR(ci[i].upper - ci[i].lower, 2 * 1.959964 * std::sqrt(exact.noise_variance() * norms[i]), 1e-4);
  }
}

TEST(EbmInference, Refusals) {
  const Fixture f = fixture(0);
  const NoiseVariance noise{NoiseVariance::Train{}};
  const EbmInference e = EbmInference::fit(f.model, f.train, noise, KernelSolver::exact());
  // With no interactions the model has only the main stage.
  EXPECT_EQ(e.stages().size(), 1u);
  // Trained without ebm_boulevard, this model must be refused by fit.
  const auto classic = std::make_shared<const model::BoostedModel>(
      training::train(params(R"({"booster": "ebm", "max_depth": 2})"), f.train, 2));
  // Uses the training rows' seed but half as many rows, so the row count no longer matches the one
  // the model was trained on.
  const data::DMatrix fewer = regression(150, 4, 21, 0.05);
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  // The model has terms 0 to 3, so index 4 is refused, and alpha must lie strictly between 0 and
  // 1.
  const Case cases[] = {
      {[&] { (void)EbmInference::fit(classic, f.train, noise, KernelSolver::exact()); },
       "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`"},
      {[&] { (void)e.term_standard_errors(4, f.query); }, "incompatible model for `term`: the model has 4 terms, got 4"},
      {[&] { (void)e.term_bands(0, 1.0); }, "invalid parameter `alpha`: must be in (0, 1), got 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.call), c.text);
  // Only part of this message is checked: it must contain "was grown on".
  EXPECT_NE(error_text([&] { (void)EbmInference::fit(f.model, fewer, noise, KernelSolver::exact()); })
                .find("was grown on"),
            std::string::npos);
}

TEST(EbmRefit, CentresTermTreesOnTheNewRowsAndKeepsShapesSummingToTheMargin) {
  const Fixture f = fixture(1);
  const data::DMatrix values = regression(200, 4, 31, 0.05);
  std::vector<model::BoostedModel> refits;
  for (std::size_t threads : {1, 8}) {
    // The refit runs in pools of 1 and 8 threads, and both results must be the same model.
    refits.push_back(testing::pool_of(threads)->install([&] { return inference::refit::honest_refit(*f.model, values); }));
  }
  expect_same_model(refits[0], refits[1]);
  const model::BoostedModel& m = refits[0];
  // Refitting keeps the tree count.
  ASSERT_EQ(m.trees().size(), f.model->trees().size());
  const auto& y = *values.labels();
  double mean = 0.0;
  for (const float v : y) mean += v;
  // The new base score is the mean label of the 200 new rows.
  EXPECT_FLOAT_EQ(m.base_score.at(0), static_cast<float>(mean / 200.0));
  // Every refitted term tree averages 0 on the new rows (up to the f32 leaves).
  for (const tree::RegTree& t : m.trees()) {
    double s = 0.0, a = 0.0;
    for (const float v : training::boulevard::tree_rows(t, values)) s += v, a += std::fabs(v);
    EXPECT_LE(std::fabs(s), 1e-5 * (a + 1.0));
  }
  // Term means recomputed on the new rows: the intercept plus a row's shapes is its margin.
  const auto [shapes, intercept] = ebm::shape_functions(m);
  const std::vector<float> margins = m.predict(values, model::Iterations::all()).values;
  for (std::uint64_t r = 0; r < values.n_rows(); ++r) {
    double sum = intercept;
    for (const ebm::TermShape& sh : shapes) {
      std::vector<float> x;
      for (const std::uint32_t c : sh.features) x.push_back(values.get(r, c).value_or(NAN));
      sum += sh.value(x);
    }
    ASSERT_NEAR(sum, margins[r], 1e-4 * (1 + std::fabs(margins[r]))) << r;
  }
  // The refit is the model inference runs on with the new rows as its training rows.
  EXPECT_NO_THROW((void)EbmInference::fit(std::make_shared<const model::BoostedModel>(m), values,
                                          NoiseVariance{NoiseVariance::Train{}}, KernelSolver::exact()));
}

}  // namespace
}  // namespace tervane
