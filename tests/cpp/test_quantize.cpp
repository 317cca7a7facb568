// Gradient quantization: the worked values, rounding and step rules, absorption of
// non-finite inputs, and the seeded stochastic rounding (checked against the offset streams
// derived independently with the library's SplitMix64).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "panic.h"
#include "rng.h"
#include "test_hist_support.h"
#include "tree/histogram/quantized.h"

namespace tervane::tree::histogram {
namespace {

using namespace tervane::hist_testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row's quantized gradient and hessian; the defaulted == lets whole vectors be compared with
// EXPECT_EQ.
struct Unpacked {
  std::int32_t g;
  std::int32_t h;
  friend bool operator==(const Unpacked&, const Unpacked&) = default;
};

std::vector<Unpacked> unpacked(const QuantizedGradients& q) {
  std::vector<Unpacked> out;
  // Each packed word holds the hessian as a signed 16-bit low half and the gradient above it;
  // casting the low half to int16 sign-extends it, so v - h is an exact multiple of 65536. For
  // -131068 the low half is 4 and (-131068 - 4) / 65536 = -2.
  for (std::int32_t v : q.packed) {
    const auto h = static_cast<std::int16_t>(v & 0xFFFF);
    out.push_back({(v - h) / 65536, h});
  }
  return out;
}

// h must be at least as long as g.
std::vector<GradPair> pairs(const std::vector<float>& g, const std::vector<float>& h) {
  std::vector<GradPair> out;
  for (std::size_t i = 0; i < g.size(); ++i) out.push_back({g[i], h[i]});
  return out;
}

QuantizedGradients quantize(const std::vector<GradPair>& grads, std::uint32_t bins, bool stochastic = false,
                            std::uint64_t seed = 0, std::size_t threads = 1) {
  // Running inside a pool of the given size lets tests compare one thread with many.
  return pool(threads).install([&] {
    return QuantizedGradients::quantize(std::span<const GradPair>(grads), bins, stochastic, seed);
  });
}

// Hessians 0.25 and 1.0 differ, so the hessian step is 1.0 / 4 = 0.25 and the bound is the full 4,
// while the gradient step is the largest |g| over half of B, 1.0 / 2 = 0.5. Row 0 packs (1, 1) as
// 65537 and row 1 packs (-2, 4) as -131068.
TEST(Quantize, WorkedExample) {
  const auto q = quantize(pairs({0.5f, -1.0f}, {0.25f, 1.0f}), 4);
  EXPECT_EQ(q.packed, (std::vector<std::int32_t>{65537, -131068}));
  EXPECT_EQ(q.grad_step, 0.5);
  EXPECT_EQ(q.hess_step, 0.25);
  EXPECT_EQ(q.bound, 4u);
}

TEST(Quantize, RoundsHalfAwayFromZeroWithoutOffsets) {
  // B = 8: half 4, and a largest |grad| of 4 makes the gradient step exactly 1.
  const std::vector<float> g = {4.0f, 1.5f, -1.5f, -0.4f, 0.5f, -0.5f, 2.49f, -4.0f};
  const auto q = quantize(pairs(g, std::vector<float>(g.size(), 1.0f)), 8);
  EXPECT_EQ(q.grad_step, 1.0);
  // Halves move away from zero (1.5 to 2, -0.5 to -1), -0.4 goes to 0 and 2.49 to 2; all hessians
  // are equal, so each is stored as 1.
  const std::vector<std::int32_t> want = {4, 2, -2, 0, 1, -1, 2, -4};
  const auto got = unpacked(q);
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(got[i], (Unpacked{want[i], 1})) << g[i];
}

TEST(Quantize, StepsAndBounds) {
  struct Case {
    const char* name;
    std::vector<float> g, h;
    std::uint32_t bins;
    double grad_step, hess_step;
    std::uint64_t bound;
    std::vector<Unpacked> want;
  };
  // When all hessians are equal, signed zeros included, the hessian step is that value, each
  // hessian is stored as 1 and the bound is B / 2 rounded down, as with empty input; otherwise the
  // bound is B. A NaN is left out of the maxima and quantizes to 0, and an infinite maximum makes
  // its step infinite and every value of that kind 0. In tiny maximum the step is 2^-149, the
  // smallest positive float, and 1e-44 is seven of those, so it quantizes to 7.
  const std::vector<Case> cases = {
      {"equal hessians, B 4", {1.0f, -0.5f}, {1.0f, 1.0f}, 4, 0.5, 1.0, 2, {{2, 1}, {-1, 1}}},
      {"equal hessians, B 2", {1.0f, -0.5f}, {1.0f, 1.0f}, 2, 1.0, 1.0, 1, {{1, 1}, {-1, 1}}},
      {"equal hessians, B 3", {1.0f, 0.2f}, {0.3f, 0.3f}, 3, 1.0, double(0.3f), 1, {{1, 1}, {0, 1}}},
      {"+0 and -0 hessians are equal", {1.0f, 1.0f}, {0.0f, -0.0f}, 4, 0.5, 0.0, 2, {{2, 1}, {2, 1}}},
      {"empty", {}, {}, 5, 0.0, 0.0, 2, {}},
      {"empty, B 2", {}, {}, 2, 0.0, 0.0, 1, {}},
      {"zero gradients", {0.0f, -0.0f, 0.0f}, {0.5f, 1.0f, 0.25f}, 4, 0.0, 0.25, 4, {{0, 2}, {0, 4}, {0, 1}}},
      {"tiny maximum", {1e-44f, 0.0f}, {1.0f, 127.0f}, 127, 0x1p-149, 1.0, 127, {{7, 1}, {0, 127}}},
      {"NaN gradient", {kNaN, 2.0f}, {1.0f, 1.0f}, 4, 1.0, 1.0, 2, {{0, 1}, {2, 1}}},
      {"infinite gradient", {kInf, 2.0f, -1.0f}, {1.0f, 1.0f, 1.0f}, 4, double(kInf), 1.0, 2,
       {{0, 1}, {0, 1}, {0, 1}}},
      {"NaN hessian", {1.0f, 1.0f}, {1.0f, kNaN}, 4, 0.5, 0.25, 4, {{2, 4}, {2, 0}}},
      {"NaN first hessian", {1.0f, 1.0f}, {kNaN, 1.0f}, 4, 0.5, 0.25, 4, {{2, 0}, {2, 4}}},
      {"infinite hessian", {1.0f, 1.0f}, {1.0f, kInf}, 4, 0.5, double(kInf), 4, {{2, 0}, {2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = quantize(pairs(c.g, c.h), c.bins);
    EXPECT_EQ(q.grad_step, c.grad_step);
    EXPECT_EQ(q.hess_step, c.hess_step);
    EXPECT_EQ(q.bound, c.bound);
    EXPECT_EQ(unpacked(q), c.want);
  }
}

// The offsets: row r draws the (r + 1)-th outputs of the SplitMix64 streams seeded with the
// finalized seed XOR "grad_qnt" / "hess_qnt".
struct Streams {
  std::uint64_t g, h;
  explicit Streams(std::uint64_t seed) {
    auto finalize = [](std::uint64_t x) {
      std::uint64_t state = x - kGoldenGamma;  // one step adds the increment back
      return splitmix64(state);
    };
    // The gradient and hessian streams apply different tags to the same seed.
    g = finalize(seed ^ 0x677261645F716E74ULL);
    h = finalize(seed ^ 0x686573735F716E74ULL);
  }
};

// Adds the offset u in [0, 1) on the side away from zero and truncates, so x rounds away from zero
// with probability equal to its fraction: for x = 0.3, u = 0.8 gives 1 and u = 0.5 gives 0. The
// result is then clamped to plus or minus limit.
std::int32_t expected_round(double x, double u, std::int32_t limit) {
  const double t = std::trunc(x >= 0 ? x + u : x - u);
  return static_cast<std::int32_t>(std::clamp(t, double(-limit), double(limit)));
}

TEST(Quantize, StochasticRoundingFollowsTheSeededStreams) {
  const std::uint64_t n = 40000;  // several 8192-row chunks
  auto grads = random_grads(n, 21);
  grads[5].grad = 7.5f;  // the largest |gradient|
  const std::uint32_t bins = 9;
  const auto q1 = quantize(grads, bins, true, 1234, 1);
  const auto q8 = quantize(grads, bins, true, 1234, 8);
  // One thread and eight must give the same words, matching the expected offsets below, which
  // depend only on the row index.
  EXPECT_EQ(q1.packed, q8.packed);
  EXPECT_EQ(q1.grad_step, q8.grad_step);

  float g_max = 0, h_max = 0;
  for (const auto& p : grads) {
    g_max = std::max(g_max, std::fabs(p.grad));
    h_max = std::max(h_max, std::fabs(p.hess));
  }
  // With B = 9 the gradient is scaled by half of B (4) and limited to 4 either way, the hessian by
  // the full 9, the rule for unequal hessians in the table above.
  const double inv_g = 1.0 / double(g_max / 4.0f);
  const double inv_h = 1.0 / double(h_max / 9.0f);
  Streams s(1234);
  const auto got = unpacked(q1);
  for (std::uint64_t r = 0; r < n; ++r) {
    // The top 53 bits of each output make a double in [0, 1); each row advances both streams once.
    const double u_g = double(splitmix64(s.g) >> 11) * 0x1p-53;
    const double u_h = double(splitmix64(s.h) >> 11) * 0x1p-53;
    const Unpacked want{expected_round(double(grads[r].grad) * inv_g, u_g, 4),
                        expected_round(double(grads[r].hess) * inv_h, u_h, 9)};
    ASSERT_EQ(got[r], want) << "row " << r;
  }
  // Another seed, or rounding without offsets, must change at least one word.
  EXPECT_NE(quantize(grads, bins, true, 1235).packed, q1.packed);
  EXPECT_NE(quantize(grads, bins, false).packed, q1.packed);
}

TEST(Quantize, StochasticRoundingKeepsMultiplesAndIsUnbiased) {
  // Gradients that are whole multiples of the step (0.25) never move.
  std::vector<GradPair> exact;
  for (int k = -4; k <= 4; ++k) exact.push_back({0.25f * k, 1.0f});
  // With B = 8 and largest |g| 1 the step is 0.25, so each input is a whole number of steps and an
  // offset below 1 cannot carry it past that integer.
  const auto q = unpacked(quantize(exact, 8, true, 77));
  for (int k = -4; k <= 4; ++k) EXPECT_EQ(q[k + 4], (Unpacked{k, 1}));

  // 0.3 of a step rounds up about 30% of the time.
  std::vector<GradPair> grads(100000, GradPair{0.3f, 1.0f});
  grads[0].grad = 2.0f;  // step = 2 / half (2) = 1
  const auto r = quantize(grads, 4, true, 5, 8);
  const auto got = unpacked(r);
  double sum = 0;
  for (std::size_t i = 1; i < grads.size(); ++i) sum += got[i].g;
  // Over 99,999 rows of 0.3 steps the mean must be 0.3 within 0.01; row 0, which sets the step, is
  // left out.
  EXPECT_NEAR(sum / double(grads.size() - 1), 0.3, 0.01);
}

TEST(Quantize, RefusesBinCountsOutsideTheParameterRange) {
  const auto grads = random_grads(10, 1);
  // B of 0 and 1 are too small and 128 too large; the table above accepts 127.
  for (std::uint32_t b : {0u, 1u, 128u}) EXPECT_THROW(quantize(grads, b), Panic);
}

}  // namespace
}  // namespace tervane::tree::histogram
