// The gradient machinery: the four-lane exponential, the block kernels against their
// scalar routines and across instruction sets, the row-chunk driver's split, and
// gradient buffers that do not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "objective/elementwise.h"
#include "objective/loss.h"
#include "objective/objective.h"
#include "panic.h"
#include "parallel/thread_pool.h"
#include "simd/gradient_kernels.h"
#include "simd/vexp.h"

#include "bits_testing.h"
#include "pool_testing.h"

namespace tervane::objective {
namespace {

using simd::Isa;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using ::tervane::testing::pool_of;

using ::tervane::testing::same_bits;

// Units in the last place between two finite floats of the same sign.
std::int64_t ulps(float a, float b) {
  // Reinterpreting the bits as signed integers orders same-sign finite floats by value, so the
  // integer gap counts the representable floats between them, e.g. 1.0f and the next float up give
  // 1. The int64 widening keeps the subtraction of two int32 patterns from overflowing.
  std::int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return std::abs(std::int64_t(ia) - std::int64_t(ib));
}

// The first 1601 points sweep from -80 towards 80 in steps of about 0.1, covering the whole tested
// range evenly. The rest are random draws from the same range. The worst gap to std::exp must stay
// within 2 units in the last place, and exp(0) must be exactly 1.
TEST(VectorExp, AgreesWithTheLibraryWithinRounding) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-80.0f, 80.0f);
  std::int64_t worst = 0;
  for (int i = 0; i < 200000; ++i) {
    const float x = i < 1601 ? -80.0f + 0.1f * float(i) : dist(gen);
    worst = std::max(worst, ulps(simd::exp_approx(x), std::exp(x)));
  }
  EXPECT_LE(worst, 2);
  EXPECT_EQ(simd::exp_approx(0.0f), 1.0f);
}

// Runs only on a CPU with AVX2/FMA. Four random lanes at a time must give byte-identical results
// on that route and on the Baseline route, so a model trained on either instruction set rounds the
// same way.
TEST(VectorExp, FusedAndEmulatedLanesGiveTheSameBits) {
  if (!simd::supports(Isa::Avx2Fma)) GTEST_SKIP() << "no AVX2/FMA";
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(-80.0f, 80.0f);
  for (int i = 0; i < 50000; ++i) {
    float x[4], hw[4], emu[4];
    for (float& v : x) v = dist(gen);
    simd::exp_approx4(x, hw, Isa::Avx2Fma);
    simd::exp_approx4(x, emu, Isa::Baseline);
    // memcmp compares raw bytes, so signed zeros and NaN payloads must match too. The first input
    // lane is printed to reproduce a failure.
    ASSERT_EQ(std::memcmp(hw, emu, sizeof hw), 0) << x[0];
  }
}

// ---- block kernels ----------------------------------------------------------------------

struct Kernel {
  const char* name;
  float param;
  void (*cells)(const simd::CellBuffers&, float, Isa);
  void (*scalar)(const simd::CellBuffers&, float, std::size_t, std::size_t);
  float label_hi;
};

const Kernel kKernels[] = {
    {"squared", 3.0f, simd::squared_error_cells, simd::squared_error_gradient, 2.0f},
    {"logistic", 2.0f, simd::logistic_cells, simd::logistic_gradient, 1.0f},
    {"poisson", 0.7f, simd::poisson_cells, simd::poisson_gradient, 6.0f},
    {"gamma", 1.5f, simd::gamma_cells, simd::gamma_gradient, 6.0f},
    {"tweedie", 1.3f, simd::tweedie_cells, simd::tweedie_gradient, 6.0f},
};

// Margins, labels and weights are parallel, one entry per cell.
struct Inputs {
  std::vector<float> m, y, w;
};

// Margins mostly in range, with out-of-range values and NaN sprinkled in; labels of 1 so
// scale_pos_weight is exercised.
Inputs random_inputs(std::size_t n, float label_hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> margin(-6.0f, 6.0f), label(0.0f, label_hi), weight(0.0f, 3.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  Inputs in;
  for (std::size_t i = 0; i < n; ++i) {
    const int r = pick(gen);
    // r is uniform over 0..99: 0-1 give margin 95 (2%), 2 gives NaN, 3 gives -81, 4-5 give 79.9,
    // and the rest draw from [-6, 6]. The engine is drawn only on the last branch, so the draw
    // sequence depends on r, but a fixed seed still reproduces it.
    in.m.push_back(r < 2 ? 95.0f : r < 3 ? kNaN : r < 4 ? -81.0f : r < 6 ? 79.9f : margin(gen));
    // Labels are 1 when r is a multiple of 7 (15 of 100 values), otherwise rounded to quarters,
    // e.g. 2.3 becomes 9.2 / 4 = 2.25. Weights are 0 when r is a multiple of 11. At r = 0 a cell
    // gets margin 95, label 1 and weight 0 together.
    in.y.push_back(r % 7 == 0 ? 1.0f : std::round(label(gen) * 4) / 4);
    in.w.push_back(r % 11 == 0 ? 0.0f : weight(gen));
  }
  return in;
}

std::vector<GradPair> run(const Kernel& k, const Inputs& in, bool weighted, Isa isa) {
  std::vector<GradPair> out(in.m.size());
  // The empty middle member leaves the cells unweighted unless a weight span is set below.
  simd::CellBuffers c{in.m, in.y, {}, out};
  if (weighted) c.weights.weights = std::span<const float>(in.w);
  k.cells(c, k.param, isa);
  return out;
}

std::vector<GradPair> run_scalar(const Kernel& k, const Inputs& in, bool weighted) {
  std::vector<GradPair> out(in.m.size());
  simd::CellBuffers c{in.m, in.y, {}, out};
  if (weighted) c.weights.weights = std::span<const float>(in.w);
  k.scalar(c, k.param, 0, in.m.size());
  return out;
}

// Both routes round each exponential to within a few units in the last place; a cell
// that subtracts two terms inherits that error relative to the terms, not to the result.
bool close(double a, double b, double terms) {
  // A NaN matches only a NaN. Exact equality covers infinities and every squared-error cell, whose
  // term size is 0. Otherwise the gap may be 1e-6 of the term size: a Poisson cell at m = 5, y =
  // 2, w = 1 has terms e^5 + 2 ≈ 150.4, so a tolerance of ≈1.5e-4 even if the gradient itself is
  // near zero.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == b) return true;
  return std::fabs(a - b) <= 1e-6 * terms;
}

// Magnitudes of the terms that make up a cell's gradient and hessian.
std::pair<double, double> term_sizes(const Kernel& k, float m, float y, float w) {
  // s scales only cells whose label is exactly 1, and only the logistic and gamma branches use it.
  const double s = y == 1.0f ? k.param : 1.0;
  if (std::string_view(k.name) == "squared") return {0.0, 0.0};  // exact on every route
  if (std::string_view(k.name) == "logistic") return {w * s, w * s};
  if (std::string_view(k.name) == "poisson") {
    // Poisson: the gradient combines e^m with the label, and the hessian's exponent carries the
    // parameter, e^(m + param).
    return {w * (std::exp(double(m)) + std::fabs(y)), w * std::exp(double(m) + k.param)};
  }
  if (std::string_view(k.name) == "gamma") {
    const double t = y * std::exp(-double(m));
    return {w * s * (1 + t), w * s * t};
  }
  // Tweedie: the terms are e^((1-ρ)m) and e^((2-ρ)m), with ρ = param. For ρ = 1.3, a1 = -0.3 and
  // a2 = 0.7.
  const double a1 = 1.0 - k.param, a2 = 2.0 - k.param;
  const double A = std::exp(a1 * m), B = std::exp(a2 * m);
  return {w * (B + std::fabs(y) * A), w * (std::fabs(a2) * B + std::fabs(a1 * y) * A)};
}

TEST(BlockKernels, VectorPathAgreesWithScalarRoutine) {
  for (const Kernel& k : kKernels) {
    for (bool weighted : {false, true}) {
      // 4099 cells leave a tail of 3 beyond whole groups of four.
      const Inputs in = random_inputs(4099, k.label_hi, 3);
      const auto vec = run(k, in, weighted, simd::best_isa());
      const auto ref = run_scalar(k, in, weighted);
      for (std::size_t i = 0; i < in.m.size(); ++i) {
        // Unweighted runs use weight 1, so the tolerance still scales with the exponential terms.
        const auto [gt, ht] = term_sizes(k, in.m[i], in.y[i], weighted ? in.w[i] : 1.0f);
        ASSERT_TRUE(close(vec[i].grad, ref[i].grad, gt) && close(vec[i].hess, ref[i].hess, ht))
            << k.name << " cell " << i << " m=" << in.m[i] << " y=" << in.y[i] << ": "
            << vec[i].grad << "," << vec[i].hess << " vs " << ref[i].grad << "," << ref[i].hess;
      }
    }
  }
}

TEST(BlockKernels, InstructionSetsGiveTheSameBits) {
  if (!simd::supports(Isa::Avx2Fma)) GTEST_SKIP() << "no AVX2/FMA";
  for (const Kernel& k : kKernels) {
    for (bool weighted : {false, true}) {
      const Inputs in = random_inputs(10007, k.label_hi, 5);
      // Both calls see identical inputs, so any byte difference comes from the instruction set
      // alone.
      EXPECT_TRUE(same_bits(run(k, in, weighted, Isa::Avx2Fma), run(k, in, weighted, Isa::Baseline)))
          << k.name;
    }
  }
}

// Cell 5's margin of 200 sends its whole block of four (cells 4 to 7) to the scalar routine, so
// those cells must match it bitwise. Cell 16 lies past four full blocks and is a scalar tail.
TEST(BlockKernels, RoutesByBlockShortInputAndTail) {
  for (const Kernel& k : kKernels) {
    Inputs in = random_inputs(17, k.label_hi, 9);
    // A constant in-range margin makes cell 5 the only cell that forces a fallback.
    for (float& m : in.m) m = 0.5f;
    in.m[5] = 200.0f;  // out of range: the whole block 4..7 takes the scalar routine
    const auto vec = run(k, in, true, simd::best_isa());
    const auto ref = run_scalar(k, in, true);
    for (std::size_t i = 4; i < 8; ++i) EXPECT_TRUE(same_bits({&vec[i], 1}, {&ref[i], 1})) << k.name;
    EXPECT_TRUE(same_bits({&vec[16], 1}, {&ref[16], 1})) << k.name << " tail";
    // Under 16 cells everything is scalar.
    in.m.resize(15);
    // Labels and weights are cut with the margins, because mismatched lengths panic.
    in.y.resize(15);
    in.w.resize(15);
    EXPECT_TRUE(same_bits(run(k, in, true, simd::best_isa()), run_scalar(k, in, true))) << k.name;
  }
  // Poisson tests the hessian's exponent too: 80 + 0.7 leaves the range.
  Inputs in = random_inputs(16, 6.0f, 1);
  // e^80 is still in range for the gradient, so only the hessian's exponent of 80.7 can force
  // block 0 to the scalar routine.
  std::fill(in.m.begin(), in.m.end(), 1.0f);
  in.m[0] = 80.0f;
  std::vector<GradPair> out(16), ref(16);
  // The instruction set is left to its default.
  simd::poisson_cells({in.m, in.y, {}, out}, 0.7f);
  simd::poisson_gradient({in.m, in.y, {}, ref}, 0.7f, 0, 16);
  // Only the first block is compared bitwise, because the other blocks take the vector path and
  // may round differently.
  EXPECT_TRUE(same_bits({out.data(), 4}, {ref.data(), 4}));
}

// Each call mismatches one buffer: 7 labels for 8 margins, 3 weights for 8 cells, a scalar range
// of 4 and 9 over 8 cells, and a weight entry whose second member is 2.
TEST(BlockKernels, ShortBuffersPanic) {
  const std::vector<float> m(8), y(7);
  std::vector<GradPair> out(8);
  EXPECT_THROW(simd::logistic_cells({m, y, {}, out}, 1.0f), Panic);
  const std::vector<float> w(3);
  const std::vector<float> y8(8);
  EXPECT_THROW(simd::gamma_cells({m, y8, {std::span<const float>(w)}, out}, 1.0f), Panic);
  EXPECT_THROW(simd::tweedie_gradient({m, y8, {}, out}, 1.5f, 4, 9), Panic);
  // Weights repeated over cells would be read as one per cell.
  const std::vector<float> w8(8);
  EXPECT_THROW(simd::squared_error_cells({m, y8, {std::span<const float>(w8), 2}, out}, 1.0f),
               Panic);
}

// ---- row-chunk driver -------------------------------------------------------------------

struct Call {
  // One chunk seen by the callback. Only first orders calls, because pool threads append in any
  // order. The defaulted == compares both members.
  std::size_t first, rows;
  bool operator<(const Call& o) const { return first < o.first; }
  bool operator==(const Call& o) const = default;
};

// Buffers are zero-filled, since only the split is under test. Each chunk is recorded under the
// mutex, and its output span must hold rows × width cells.
std::vector<Call> calls_of(std::size_t threads, std::size_t rows, std::size_t n_weights,
                           std::size_t width = 1) {
  const std::vector<float> preds(rows * width), labels(rows), weights(n_weights);
  std::vector<GradPair> out(rows * width);
  std::mutex mutex;
  std::vector<Call> calls;
  pool_of(threads)->install([&] {
    multi_output_cells(width, preds, labels, std::span<const float>(weights), out,
                       [&](const RowChunk& c) {
                         EXPECT_EQ(c.out.size(), c.rows * width);
                         std::lock_guard<std::mutex> lock(mutex);
                         calls.push_back({c.first_row, c.rows});
                       });
  });
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Chunks hold 8192 rows, and any remainder is folded into the last chunk: 20000 rows give 8192 and
// 20000 - 8192 = 11808. Below 16384 rows, or on one thread, there is a single call. 24576 rows on
// 8 threads give only 3 chunks, so the thread count does not set the chunk count. Width 3 still
// splits by rows: 40000 - 3 × 8192 = 15424.
TEST(RowwiseCells, SplitsIntoFixedChunksWithAFoldedTail) {
  using V = std::vector<Call>;
  EXPECT_EQ(calls_of(2, 16383, 16383), (V{{0, 16383}}));
  EXPECT_EQ(calls_of(2, 16384, 16384), (V{{0, 8192}, {8192, 8192}}));
  EXPECT_EQ(calls_of(1, 16384, 16384), (V{{0, 16384}}));
  EXPECT_EQ(calls_of(2, 20000, 20000), (V{{0, 8192}, {8192, 11808}}));
  EXPECT_EQ(calls_of(8, 24576, 24576), (V{{0, 8192}, {8192, 8192}, {16384, 8192}}));
  EXPECT_EQ(calls_of(8, 40000, 40000, 3),
            (V{{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 15424}}));
  // Weights that are not one per row keep the call serial.
  EXPECT_EQ(calls_of(8, 24576, 24577), (V{{0, 24576}}));
  // Zero rows still produce one call, with 0 rows.
  EXPECT_EQ(calls_of(8, 0, 0), (V{{0, 0}}));
}

TEST(RowwiseCells, ZeroWidthPanics) {
  std::vector<GradPair> out;
  // A leading 0 must panic even though every buffer is empty and the callback does nothing.
  EXPECT_THROW(rowwise_cells(0, 1, 0, {}, {}, std::nullopt, out, [](const RowChunk&) {}), Panic);
}

// ---- thread-count independence of whole losses ---------------------------------------------

struct LossCase {
  std::string_view name;
  ObjectiveParts parts;
  // More than one target switches the test to a label matrix.
  std::uint64_t targets = 1;
};

std::vector<GradPair> gradient_on(std::size_t threads, const Loss& loss, const Inputs& in) {
  std::vector<GradPair> out(in.m.size());
  auto run_it = [&] { loss.gradient(in.m, in.y, std::span<const float>(in.w), out); };
  // 0 threads runs on the calling thread with no pool. Otherwise the gradient runs inside a pool
  // of that size.
  if (threads == 0) {
    run_it();
  } else {
    pool_of(threads)->install(run_it);
  }
  return out;
}

TEST(LossGradients, IdenticalOnAnyThreadCount) {
  ObjectiveParts q, e, h, t;
  q.quantile_alpha = {0.1, 0.5, 0.9};
  e.expectile_alpha = {0.2, 0.8};
  h.huber_slope = 1.5;
  t.tweedie_variance_power = 1.4;
  const LossCase cases[] = {
      {"reg:squarederror", {}}, {"reg:squaredlogerror", {}},  {"reg:pseudohubererror", h},
      {"reg:absoluteerror", {}, 2}, {"reg:quantileerror", q}, {"reg:expectileerror", e},
      {"binary:logistic", {}},   {"reg:logistic", {}},         {"binary:hinge", {}},
      {"count:poisson", {}},     {"reg:gamma", {}},            {"reg:tweedie", t},
      {"reg:squarederror", {}, 3},
  };
  // 50001 rows is 6 × 8192 + 849, so the folded tail is exercised too.
  const std::size_t rows = 50001;
  for (const LossCase& c : cases) {
    LossContext ctx;
    ctx.n_targets = c.targets;
    const auto loss = build_loss(*Objective::from_parts(c.name, c.parts), ctx);
    const std::size_t width = loss->n_outputs();
    // Label width: a label matrix for the per-column losses, one label per row otherwise.
    const bool matrix = c.targets > 1;
    // label_hi 1 keeps labels in [0, 1], which the classification losses accept.
    Inputs in = random_inputs(rows * width, 1.0f, 21);
    // NaN margins become 0 and the rest shrink sixteenfold, so the outliers 95 and -81 become
    // 5.9375 and -5.0625.
    for (float& m : in.m) m = std::isnan(m) ? 0.0f : m / 16.0f;
    if (!matrix) in.y.resize(rows);
    in.w.resize(rows);
    // The serial run, the one-thread pool and the eight-thread pool must agree bitwise.
    const auto serial = gradient_on(0, *loss, in);
    const auto one = gradient_on(1, *loss, in);
    const auto eight = gradient_on(8, *loss, in);
    EXPECT_TRUE(same_bits(serial, one)) << c.name;
    EXPECT_TRUE(same_bits(one, eight)) << c.name;
  }
}

}  // namespace
}  // namespace tervane::objective
