// The multiclass softmax objective: worked cells, the exact and polynomial kernel paths
// (and which rows take which), transforms, starting margins, label checks, and the same
// cells on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "data_testing.h"
#include "objective/loss.h"
#include "objective/objective.h"
#include "objective/softmax.h"
#include "panic.h"
#include "parallel/thread_pool.h"
#include "simd/softmax_kernels.h"

#include "bits_testing.h"
#include "pool_testing.h"

namespace tervane::objective {
namespace {

using simd::Isa;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using ::tervane::testing::pool_of;

using ::tervane::testing::same_bits;

// One test input: a row-major margin table of rows × k values in `preds`, one label per row,
// optional per-row weights, and the class count `k`. The same input can be run through the vector
// kernel or through the scalar exact path.
struct Case {
  std::vector<float> preds, labels;
  std::optional<std::vector<float>> weights;
  std::size_t k;

  // Fills `out` with -7 in both slots first, so any cell the kernel leaves unwritten fails the
  // comparisons. The returned buffers refer to this Case's vectors and to `out`, so both must
  // outlive the call.
  simd::CellBuffers buffers(std::vector<GradPair>& out) const {
    out.assign(preds.size(), GradPair{-7.0f, -7.0f});
    std::optional<std::span<const float>> w;
    if (weights) w = std::span<const float>(*weights);
    return {preds, labels, {w}, out};
  }
  std::vector<GradPair> kernel(Isa isa) const {
    std::vector<GradPair> out;
    simd::softmax_cells(buffers(out), k, isa);
    return out;
  }
  std::vector<GradPair> exact() const {
    std::vector<GradPair> out;
    // Runs rows 0 to labels.size(), which is every row, through the scalar path that the vector
    // paths are measured against.
    simd::softmax_gradient_rows_scalar(buffers(out), 0, labels.size(), k);
    return out;
  }
};

// Each seed gives the same case every time. Margins fall in [-6, 6], labels are whole class
// numbers 0..k-1 stored as floats, and weights fall in [0, 3). Rows are not padded, so 37 rows
// with k = 3 give 111 margins.
Case random_case(std::size_t rows, std::size_t k, bool weighted, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> margin(-6.0f, 6.0f), w(0.0f, 3.0f);
  std::uniform_int_distribution<int> cls(0, static_cast<int>(k) - 1);
  Case c{{}, {}, std::nullopt, k};
  for (std::size_t i = 0; i < rows * k; ++i) c.preds.push_back(margin(gen));
  for (std::size_t i = 0; i < rows; ++i) c.labels.push_back(static_cast<float>(cls(gen)));
  if (weighted) {
    c.weights.emplace();
    for (std::size_t i = 0; i < rows; ++i) c.weights->push_back(w(gen));
  }
  return c;
}

// Uses a relative tolerance, 2e-6 × (1 + |expected|), so an expected gradient of 0.5 allows 3e-6.
// Two NaN gradients fail EXPECT_NEAR, so such a cell is accepted only when its hessians are equal.
void expect_close(const std::vector<GradPair>& a, const std::vector<GradPair>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i].grad) && std::isnan(b[i].grad) && a[i].hess == b[i].hess) continue;
    EXPECT_NEAR(a[i].grad, b[i].grad, 2e-6f * (1.0f + std::fabs(b[i].grad))) << "cell " << i;
    EXPECT_NEAR(a[i].hess, b[i].hess, 2e-6f * (1.0f + std::fabs(b[i].hess))) << "cell " << i;
  }
}

// Builds the named objective with `num_class` set to k, then turns it into a Loss with a default
// context.
std::shared_ptr<const Loss> softmax_loss(std::string_view name, std::uint64_t k) {
  ObjectiveParts parts;
  parts.num_class = k;
  return build_loss(*Objective::from_parts(name, parts), LossContext{});
}

TEST(Softmax, WorkedCells) {
  // K = 2, equal margins, label 1.
  Case two{{0.0f, 0.0f}, {1.0f}, std::nullopt, 2};
  // Each probability is 0.5. The gradient is p minus 1 on the label's class, and the hessian
  // 2·p·(1 − p) = 0.5 matches the weighted form checked below.
  const std::vector<GradPair> a = two.exact();
  EXPECT_FLOAT_EQ(a[0].grad, 0.5f);
  EXPECT_FLOAT_EQ(a[0].hess, 0.5f);
  EXPECT_FLOAT_EQ(a[1].grad, -0.5f);
  EXPECT_FLOAT_EQ(a[1].hess, 0.5f);

  // K = 3, label 0, weight 2.
  Case three{{1.0f, 2.0f, 3.0f}, {0.0f}, std::vector<float>{2.0f}, 3};
  const std::vector<GradPair> b = three.exact();
  // These are the softmax probabilities of margins 1, 2, 3. With weight 2 the gradient scales by 2
  // and the hessian is 2·w·p(1 − p) = 4p(1 − p).
  const double p[3] = {0.09003057, 0.24472847, 0.66524096};
  EXPECT_NEAR(b[0].grad, 2 * (p[0] - 1), 1e-6);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(b[j].hess, 4 * p[j] * (1 - p[j]), 1e-6);
  EXPECT_NEAR(b[1].grad, 2 * p[1], 1e-6);
  EXPECT_NEAR(b[2].grad, 2 * p[2], 1e-6);

  // Weight 0: gradient 0, hessian at the floor.
  Case zero{{1.0f, 2.0f, 3.0f}, {2.0f}, std::vector<float>{0.0f}, 3};
  for (const GradPair& c : zero.exact()) {
    EXPECT_EQ(c.grad, 0.0f);
    EXPECT_EQ(c.hess, 1e-16f);
  }
}

TEST(Softmax, LabelsOutsideTheClassesGivePlainProbabilities) {
  Case c{{0.0f, 0.0f}, {5.0f}, std::nullopt, 2};
  // Label 5 matches no class of two, so no cell subtracts 1 and every gradient stays at p = 0.5.
  for (const GradPair& cell : c.exact()) EXPECT_FLOAT_EQ(cell.grad, 0.5f);
  Case neg{{0.0f, 0.0f}, {-3.0f}, std::nullopt, 2};  // truncates to class 0
  EXPECT_FLOAT_EQ(neg.exact()[0].grad, -0.5f);
}

TEST(Softmax, VectorPathsAgreeWithTheExactPath) {
  // Every K, both instruction sets, with and without weights, row counts off the blocks.
  for (std::size_t k : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 10u, 13u, 16u}) {
    for (bool weighted : {false, true}) {
      // 37 rows is not a multiple of any block size, so every run also covers a tail. The seed k·2
      // + weighted differs for each pair. Avx2Fma is checked only where the CPU supports it.
      const Case c = random_case(37, k, weighted, static_cast<unsigned>(k * 2 + weighted));
      const std::vector<GradPair> exact = c.exact();
      const std::vector<GradPair> base = c.kernel(Isa::Baseline);
      expect_close(base, exact);
      if (simd::supports(Isa::Avx2Fma)) {
        // Both instruction sets do the same per-lane arithmetic.
        EXPECT_TRUE(same_bits(c.kernel(Isa::Avx2Fma), base)) << "K " << k;
      }
    }
  }
}

TEST(Softmax, WideRowsAgreeAcrossInstructionSetsWithOddLabels) {
  // Wide rows go two at a time in batches of eight; every count of trailing classes, labels
  // outside the classes, and a batch split by a row bound for the exact path.
  const std::vector<float> odd = {kNaN, -3.0f, -0.5f, 0.7f, 1e10f, kInf, 3e38f, -kInf};
  for (std::size_t k : {9u, 10u, 11u, 12u, 15u, 19u}) {
    for (bool weighted : {false, true}) {
      Case c = random_case(29, k, weighted, static_cast<unsigned>(k * 7 + weighted));
      // Writes the eight odd labels into rows 0, 3, …, 21, leaving rows 1 and 2 for the two
      // boundary labels below.
      for (std::size_t i = 0; i < odd.size(); ++i) c.labels[3 * i] = odd[i];
      c.labels[1] = static_cast<float>(k);  // the first label past the classes
      c.labels[2] = static_cast<float>(k) - 0.5f;  // truncates to the last class
      // Every k here is at least 9, so index 10k + 4 is class 4 of row 10. The span check below
      // requires that row to match the exact path bit for bit.
      c.preds[10 * k + 4] = -95.0f;  // row 10 takes the exact path
      const std::vector<GradPair> exact = c.exact();
      const std::vector<GradPair> base = c.kernel(Isa::Baseline);
      expect_close(base, exact);
      EXPECT_TRUE(
          same_bits(std::span(base).subspan(10 * k, k), std::span(exact).subspan(10 * k, k)));
      if (simd::supports(Isa::Avx2Fma)) {
        EXPECT_TRUE(same_bits(c.kernel(Isa::Avx2Fma), base)) << "K " << k;
      }
    }
  }
}

TEST(Softmax, RowsOutsideThePolynomialRangeTakeTheExactPath) {
  struct Row {
    std::size_t k;
    std::size_t row;
    float value;  // written into the first class of `row`
  };
  // K = 2: a range of 100 sends its whole block of four rows to the exact path; K = 8:
  // an infinite or NaN margin sends its row alone.
  for (const Row& t : {Row{2, 5, 100.0f}, Row{8, 3, kInf}, Row{8, 3, kNaN}, Row{3, 9, -90.0f}}) {
    Case c = random_case(16, t.k, true, 11);
    c.preds[t.row * t.k] = t.value;
    const std::vector<GradPair> exact = c.exact();
    for (Isa isa : {Isa::Baseline, Isa::Avx2Fma}) {
      if (!simd::supports(isa)) continue;
      const std::vector<GradPair> got = c.kernel(isa);
      // From k = 8 only the row itself leaves the vector path. Below that, its whole block of four
      // rows does. Row 5 with k = 2 gives rows 4..8, and row 9 with k = 3 gives rows 8..12.
      const std::size_t first = t.k >= 8 ? t.row : t.row / 4 * 4;
      const std::size_t end = t.k >= 8 ? t.row + 1 : first + 4;
      EXPECT_TRUE(same_bits(std::span(got).subspan(first * t.k, (end - first) * t.k),
                            std::span(exact).subspan(first * t.k, (end - first) * t.k)));
      expect_close(got, exact);
    }
    // An infinite or NaN margin makes every gradient in its row NaN and leaves each hessian at the
    // 1e-16 floor.
    if (!std::isfinite(t.value)) {
      for (std::size_t j = 0; j < t.k; ++j) {
        EXPECT_TRUE(std::isnan(exact[t.row * t.k + j].grad));
        EXPECT_EQ(exact[t.row * t.k + j].hess, 1e-16f);
      }
    }
  }
}

TEST(Softmax, ShortInputsStayExact) {
  // 15 prediction values: every row by the exact path, the same bits.
  const Case c = random_case(5, 3, false, 3);
  // Whatever instruction set is best on this machine, input this short must come out bit-identical
  // to the scalar path.
  EXPECT_TRUE(same_bits(c.kernel(simd::best_isa()), c.exact()));
}

TEST(Softmax, VeryNegativeMarginsDoNotUnderflow) {
  for (float v : {-50.0f, -200.0f}) {
    for (std::size_t k : {2u, 10u}) {
      // Equal margins give p = 1/k however negative they are, and each row has weight 1. The
      // hessian is therefore 2/k·(1 − 1/k): 0.5 for k = 2 and 0.18 for k = 10.
      Case c{std::vector<float>(8 * k, v), std::vector<float>(8, 0.0f), std::nullopt, k};
      for (const GradPair& cell : c.kernel(simd::best_isa())) {
        EXPECT_NEAR(cell.hess, 2.0 / k * (1.0 - 1.0 / k), 1e-6) << v << " " << k;
      }
    }
  }
}

TEST(Softmax, KernelRefusesShortBuffers) {
  std::vector<float> preds(5), labels(3);
  std::vector<GradPair> out(6);
  // Five margins cannot cover 3 labels × 2 classes = 6 cells.
  EXPECT_THROW(simd::softmax_cells({preds, labels, {}, out}, 2), Panic);
  std::vector<float> preds6(6);
  // The row range 0..4 reaches past the 3 labels given.
  EXPECT_THROW(simd::softmax_gradient_rows_scalar({preds6, labels, {}, out}, 0, 4, 2),
               Panic);
  const std::vector<float> weights(3);
  EXPECT_THROW(simd::softmax_cells({preds6, labels, {std::span<const float>(weights), 2}, out}, 2),
               Panic);
}

TEST(Softmax, SameCellsOnAnyThreadCount) {
  // 20000 rows × 3 classes is enough for several parallel chunks plus a remainder. Weights are
  // present, so dereferencing `c.weights` below is valid.
  const Case c = random_case(20000, 3, true, 5);  // parallel chunks plus a tail
  const auto loss = softmax_loss("multi:softprob", 3);
  auto run = [&](std::size_t threads) {
    std::vector<GradPair> out(c.preds.size());
    pool_of(threads)->install(
        [&] { loss->gradient(c.preds, c.labels, std::span<const float>(*c.weights), out); });
    return out;
  };
  // One thread and eight threads must produce identical bits.
  EXPECT_TRUE(same_bits(run(1), run(8)));
}

TEST(Softmax, Transform) {
  const auto loss = softmax_loss("multi:softmax", 2);
  std::vector<float> v = {0.0f, 0.0f, 1.0f, 1.0f, 3.0f};  // the last value is a piece alone
  loss->pred_transform(v);
  // With K = 2 the rows {0, 0} and {1, 1} each give 0.5, 0.5. The fifth value forms a one-value
  // group, whose softmax is 1.
  EXPECT_EQ(v, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 1.0f}));
  std::vector<float> nan_first = {kNaN, 0.0f};  // the maximum skips NaN
  loss->eval_transform(nan_first);
  EXPECT_TRUE(std::isnan(nan_first[0]));
  EXPECT_TRUE(std::isnan(nan_first[1]));
  std::vector<float> big = {1000.0f, 0.0f, 999.0f};
  softmax_loss("multi:softprob", 3)->margins_to_probs(big);
  // For margins 1000, 0 and 999, the finite result 1/(1 + e⁻¹) ≈ 0.731 shows that the largest
  // margin is taken off before exponentiating. The margin 1000 below the top comes out as exactly
  // 0.
  EXPECT_NEAR(big[0], 1.0f / (1.0f + std::exp(-1.0f)), 1e-6);
  EXPECT_EQ(big[1], 0.0f);
}

TEST(Softmax, BaseMargins) {
  const auto loss = softmax_loss("multi:softprob", 2);
  const std::vector<float> labels = {0, 0, 1};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_rows = 3;
  const std::vector<float> m = loss->base_margins_info(info);
  ASSERT_EQ(m.size(), 2u);
  // The class shares are 2/3 and 1/3. Their logs, −0.405 and −1.099, centred on their mean of
  // −0.752, give ±0.3466.
  EXPECT_NEAR(m[0], 0.3466, 1e-4);
  EXPECT_NEAR(m[1], -0.3466, 1e-4);

  const std::vector<float> weights = {0, 0, 0};  // total 0: no estimate
  info.weights = std::span<const float>(weights);
  // All-zero weights and a weight count that differs from the row count each yield NaN for every
  // class.
  for (float v : loss->base_margins_info(info)) EXPECT_TRUE(std::isnan(v));
  const std::vector<float> short_weights = {1};
  info.weights = std::span<const float>(short_weights);
  for (float v : loss->base_margins_info(info)) EXPECT_TRUE(std::isnan(v));
}

TEST(Softmax, ValidateInfo) {
  const auto loss = softmax_loss("multi:softmax", 2);
  // With K = 2 these are rejected: 2 lies past the last class, −1 lies below class 0, 0.5 is not
  // whole, and NaN and infinity are not classes.
  for (float y : {2.0f, -1.0f, 0.5f, kNaN, kInf}) {
    const std::vector<float> labels = {0.0f, y};
    data::MetaInfo info;
    info.labels = std::span<const float>(labels);
    info.n_rows = 2;
    EXPECT_TERVANE_ERROR(ErrorKind::InvalidData,
                         "invalid labels: outside the objective's valid domain",
                         loss->validate_info(info));
  }
  const std::vector<float> good = {0.0f, 1.0f, -0.0f};
  data::MetaInfo info;
  info.labels = std::span<const float>(good);
  info.n_rows = 3;
  // −0.0 passes as class 0.
  EXPECT_NO_THROW(loss->validate_info(info));

  // Rows x classes cells that overflow are refused before any buffer is sized.
  const auto huge = softmax_loss("multi:softprob", std::uint64_t{1} << 40);
  data::MetaInfo many;
  // 2^40 classes × 2^30 rows = 2^70 cells, which exceeds 64 bits.
  many.n_rows = std::uint64_t{1} << 30;
  EXPECT_TERVANE_ERROR(
      ErrorKind::InvalidParameter,
      "invalid parameter `num_class`: 1099511627776 classes for 1073741824 rows overflow the "
      "gradient buffer",
      huge->validate_info(many));
}

TEST(Softmax, Slots) {
  const auto softmax = softmax_loss("multi:softmax", 4);
  const auto softprob = softmax_loss("multi:softprob", 4);
  EXPECT_EQ(softmax->name(), "multi:softmax");
  EXPECT_EQ(softprob->name(), "multi:softprob");
  EXPECT_EQ(softprob->n_outputs(), 4u);
  EXPECT_EQ(softprob->default_metric().name(), "mlogloss");
  EXPECT_FALSE(softprob->const_hess());
  std::vector<float> m = {0.25f, 0.5f};
  // Leaves these values unchanged.
  softprob->probs_to_margins(m);
  EXPECT_EQ(m, (std::vector<float>{0.25f, 0.5f}));
}

}  // namespace
}  // namespace tervane::objective
