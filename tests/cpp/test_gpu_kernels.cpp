// The forest kernel on the machine's adapter: its float addition (native where exact, else
// the integer soft_add) against a C++ reference and the CPU's own addition, the tree walk
// on bit patterns, and whole grids of rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "backend/predict_buffers.h"
#include "gpu_testing.h"

namespace tervane::backend {
namespace {

// Reinterpreting the float's bytes lets the tests compare exact patterns, where float == would
// treat +0 and -0 as equal and every NaN as unequal.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// binary32 addition in integer arithmetic, step for step as the kernel's soft_add.
std::uint32_t soft_add(std::uint32_t a, std::uint32_t b) {
  // x ends up as the operand of larger magnitude (a on ties). The exponent difference below is
  // then never negative, and the significand subtraction never goes below zero.
  std::uint32_t x = a, y = b;
  if ((b & 0x7FFFFFFFu) > (a & 0x7FFFFFFFu)) std::swap(x, y);
  const std::uint32_t ex = (x >> 23) & 0xFF, ey = (y >> 23) & 0xFF;
  // x is infinite or NaN. A NaN comes back quieted by setting the top fraction bit with its
  // payload kept, so 0x7F800001 gives 0x7FC00001. Infinities of opposite sign give the default NaN
  // 0x7FC00000, and otherwise x's infinity stands.
  if (ex == 255) {
    if ((x & 0x7FFFFF) != 0) return x | 0x400000;
    if (ey == 255) {
      if ((y & 0x7FFFFF) != 0) return y | 0x400000;
      if (((x ^ y) & 0x80000000u) != 0) return 0x7FC00000u;
    }
    return x;
  }
  // A zero y leaves x unchanged. Two zeros AND their patterns, so the sum is -0 only when both are
  // -0: +0 + -0 gives +0.
  if ((y & 0x7FFFFFFF) == 0) return (x & 0x7FFFFFFF) == 0 ? (x & y) : x;
  // Significands get six guard bits below the 23 fraction bits, putting the hidden bit at bit 29
  // for normals. Subnormals get no hidden bit and use exponent 1, the scale they share with the
  // smallest normals.
  std::uint32_t mx = (x & 0x7FFFFF) << 6, my = (y & 0x7FFFFF) << 6;
  int e = 1, e_y = 1;
  if (ex != 0) mx |= 1u << 29, e = static_cast<int>(ex);
  if (ey != 0) my |= 1u << 29, e_y = static_cast<int>(ey);
  // Bits shifted out of my are ORed into its lowest bit as a sticky flag, so rounding still knows
  // something was lost. At 32 or more places, all of my collapses to that flag.
  const auto shift = static_cast<std::uint32_t>(e - e_y);
  if (shift >= 32) {
    my = my != 0 ? 1 : 0;
  } else if (shift > 0) {
    my = (my >> shift) | ((my & ((1u << shift) - 1)) != 0 ? 1 : 0);
  }
  const std::uint32_t sign = x & 0x80000000u;
  std::uint32_t m;
  // Same signs add. A carry into bit 30 moves the binary point one place right and bumps the
  // exponent, with the dropped bit kept as sticky.
  if (sign == (y & 0x80000000u)) {
    m = mx + my;
    if ((m & (1u << 30)) != 0) m = (m >> 1) | (m & 1), e += 1;
  } else {
    // Opposite signs subtract, and exact cancellation returns +0 (5.5 + -5.5 below). The shift
    // brings the leading bit back to bit 29, which has two leading zeros in 32 bits, but stops at
    // exponent 1, so a tiny result stays subnormal.
    m = mx - my;
    if (m == 0) return 0;
    const int s = std::min(std::countl_zero(m) - 2, e - 1);
    if (s > 0) m <<= s, e -= s;
  }
  // Round to nearest, ties to even, on the six guard bits, where 0x20 is exactly half an ulp. For
  // 1.0 + 2^-24, m = 2^29 + 0x20 with an even kept, so 1.0 stays. For 1.0 + 3*2^-25, extra is 0x30
  // and the sum rounds up to 1 + 2^-23.
  std::uint32_t kept = m >> 6;
  const std::uint32_t extra = m & 0x3F;
  if (extra > 0x20 || (extra == 0x20 && (kept & 1) != 0)) kept += 1;
  // Rounding up an all-ones fraction carries into bit 24 and bumps the exponent. Any exponent of
  // 255 or more becomes a signed infinity.
  if ((kept & (1u << 24)) != 0) kept >>= 1, e += 1;
  if (e >= 255) return sign | 0x7F800000u;
  // Without the hidden bit the result is subnormal and its exponent field is 0. For example, 1u +
  // 1u gives m = 0x80 and kept = 2.
  if ((kept & (1u << 23)) == 0) return sign | kept;
  return sign | (static_cast<std::uint32_t>(e) << 23) | (kept & 0x7FFFFF);
}

// The CPU's addition, NaN results compared after quieting (payloads are the kernel's own).
std::uint32_t native_add(std::uint32_t a, std::uint32_t b) { return bits(from_bits(a) + from_bits(b)); }

// Each value enters with both signs, so 0 yields +0 and -0, giving 42 entries plus three NaNs:
// quiet, signalling, and negative with a payload. The values include half-ulp ties near 1, the
// largest float, subnormals, both sides of the normal boundary, and 2^24.
std::vector<std::uint32_t> edge_values() {
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float min_normal = std::numeric_limits<float>::min();
  std::vector<float> v = {0.0f, 1.0f, 2.0f, 3.0f, 0.5f, std::ldexp(1.0f, -24), std::ldexp(3.0f, -25),
                          std::ldexp(1.0f, -23), 1.0f + std::ldexp(1.0f, -23), max, max / 2, tiny, 2 * tiny,
                          min_normal, min_normal - tiny, 1e-30f, 1e30f, 0.1f, 16777216.0f, 16777215.0f, inf};
  std::vector<std::uint32_t> out;
  for (float x : v) {
    out.push_back(bits(x));
    out.push_back(bits(-x));
  }
  out.push_back(0x7FC00000u);  // quiet NaN
  out.push_back(0x7F800001u);  // signalling NaN
  out.push_back(0xFFC00001u);
  return out;
}

// Pairs (a, b): every edge pair, then random bit patterns and random near-cancelling pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> test_pairs() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  const auto edges = edge_values();
  // The 45 edge values give 2025 ordered pairs, so each pair is tried in both argument orders.
  for (auto a : edges) {
    for (auto b : edges) pairs.emplace_back(a, b);
  }
  // The fixed seed means every run sees the same 60000 random pairs.
  std::mt19937_64 gen(11);
  for (int i = 0; i < 20000; ++i) pairs.emplace_back(static_cast<std::uint32_t>(gen()), static_cast<std::uint32_t>(gen()));
  for (int i = 0; i < 20000; ++i) {
    const auto a = static_cast<std::uint32_t>(gen());
    // Same exponent region, opposite sign, nearby significand; some subnormal.
    const std::uint32_t b = (a ^ 0x80000000u) + static_cast<std::uint32_t>(gen() % 64) - 32;
    pairs.emplace_back(a, b);
    // a loses its exponent and becomes zero or subnormal. b keeps only the sign and the low 24
    // bits, so its exponent field is 0 or 1, which exercises sums across the subnormal-normal
    // boundary.
    pairs.emplace_back(a & 0x807FFFFFu, static_cast<std::uint32_t>(gen()) & 0x80FFFFFFu);
  }
  return pairs;
}

// Two NaNs match whatever their sign or payload. Any other pair must agree bit for bit, so +0 and
// -0 differ.
bool same(std::uint32_t got, std::uint32_t want) {
  const bool nan_got = (got & 0x7FFFFFFF) > 0x7F800000u;
  const bool nan_want = (want & 0x7FFFFFFF) > 0x7F800000u;
  return nan_got || nan_want ? nan_got && nan_want : got == want;
}

TEST(SoftAdd, MatchesTheCpuAddition) {
  // Ties to even, subnormals, signed zeros.
  EXPECT_EQ(soft_add(bits(1.0f), bits(std::ldexp(1.0f, -24))), bits(1.0f));
  EXPECT_EQ(soft_add(bits(1.0f), bits(std::ldexp(3.0f, -25))), bits(1.0f + std::ldexp(1.0f, -23)));
  EXPECT_EQ(soft_add(1u, 1u), 2u);
  EXPECT_EQ(soft_add(bits(0.0f), bits(-0.0f)), bits(0.0f));
  EXPECT_EQ(soft_add(bits(-0.0f), bits(-0.0f)), bits(-0.0f));
  EXPECT_EQ(soft_add(bits(5.5f), bits(-5.5f)), bits(0.0f));
  // These two check the exact NaN patterns, which the loop below does not, since same() accepts
  // any NaN for a NaN.
  EXPECT_EQ(soft_add(0x7F800000u, 0xFF800000u), 0x7FC00000u);
  EXPECT_EQ(soft_add(0x7F800001u, bits(1.0f)), 0x7FC00001u);
  for (const auto& [a, b] : test_pairs()) {
    ASSERT_TRUE(same(soft_add(a, b), native_add(a, b))) << std::hex << a << " + " << b;
  }
}

// One row whose k margins start at the a's; one vector tree whose leaf holds the b's.
std::vector<std::uint32_t> kernel_sums(const Context& ctx, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                       std::uint32_t soft) {
  std::vector<float> a, b;
  for (const auto& [x, y] : pairs) {
    a.push_back(from_bits(x));
    b.push_back(from_bits(y));
  }
  // The one node's child index is its own index 0, which makes it a leaf. Its extra word 0 points
  // at the start of leaf_vectors, so margin j receives a[j] + b[j].
  const std::uint32_t leaf[4] = {0, 0, 0, 0};
  const PTree tree{0, 0, 1, 0};
  ForestBuffers forest;
  forest.nodes = ctx.storage_init("nodes", std::as_bytes(std::span<const std::uint32_t>(leaf)));
  forest.categories = ctx.storage_init("categories", {});
  forest.leaf_vectors = ctx.storage_init("leaf vectors", std::as_bytes(std::span<const float>(b)));
  forest.trees = ctx.storage_init("trees", std::as_bytes(std::span<const PTree>(&tree, 1)));
  const auto k = static_cast<std::uint32_t>(pairs.size());
  PredictBuffers set = PredictBuffers::create(ctx, forest, BlockShape{1, 1, k, 1});
  const PredictArgs args{1, 1, k, 0, 1, soft, 0, 0};
  const float row[1] = {0.0f};
  // The single zero-valued feature only feeds the trivial walk; the margins start at a.
  set.run_block(ctx, args, row, a, 0);
  std::vector<float> out(k);
  set.read_margins(ctx, out);
  std::vector<std::uint32_t> got;
  for (float x : out) got.push_back(bits(x));
  return got;
}

TEST(GpuKernels, AdditionMatchesTheReference) {
  TERVANE_REQUIRE_GPU(ctx);
  const auto pairs = test_pairs();
  // With soft = 0 the adapter's native addition must match soft_add bit for bit, and soft_add is
  // itself tied to the CPU by SoftAdd. With soft = 1 the kernel's integer path is checked.
  for (std::uint32_t soft : {0u, 1u}) {
    const auto got = kernel_sums(ctx, pairs, soft);
    ASSERT_EQ(got.size(), pairs.size());
    // bad counts mismatches per mode, and only the first ten are reported; every mismatch still
    // fails the test.
    std::size_t bad = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const std::uint32_t want = soft_add(pairs[i].first, pairs[i].second);
      // Bit for bit, NaN payloads included: the kernel quiets NaNs itself.
      if (got[i] != want && bad++ < 10) {
        ADD_FAILURE() << "soft " << soft << ": " << std::hex << pairs[i].first << " + " << pairs[i].second
                      << " gave " << got[i] << ", want " << want;
      }
    }
  }
}

std::uint32_t key_of(float x) {
  std::uint32_t b = bits(x);
  if (std::isnan(x)) return 0;
  if (b == 0x80000000u) b = 0;
  return (b & 0x80000000u) != 0 ? ~b : b ^ 0x80000000u;
}

TEST(GpuKernels, TreeWalkOnBits) {
  TERVANE_REQUIRE_GPU(ctx);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Four stumps, margins k = 2: 0) feature 0 <= 1.5, into column 0; 1) feature 1 negated
  // (missing goes right) <= -0.5, column 1; 2) feature 0 category in {3, 2^32 - 1}, missing
  // first, column 0; 3) feature 0 <= 0, column 1.
  const std::vector<std::uint32_t> nodes = {
      0,  key_of(1.5f),  1,  0,  0, 0, 1, bits(10.0f),  0, 0, 2, bits(20.0f),
      48, key_of(-0.5f), 4,  0,  0, 0, 4, bits(1.0f),   0, 0, 5, bits(2.0f),
      0,  0,             7,  (2u << 2) | 2u | 1u,  0, 0, 7, bits(100.0f), 0, 0, 8, bits(200.0f),
      0,  key_of(0.0f),  10, 0,  0, 0, 10, bits(0.25f), 0, 0, 11, bits(0.5f),
  };
  const std::vector<std::uint32_t> categories = {3, 0xFFFFFFFFu};
  // The first field is the root node: 0, 3, 6 and 9 open the four three-node stumps. The second
  // field is the margin column, so trees 1 and 3 write column 1.
  const std::vector<PTree> trees = {{0, 0, 0, 0}, {3, 1, 0, 0}, {6, 0, 0, 0}, {9, 1, 0, 0}};
  ForestBuffers forest;
  forest.nodes = ctx.storage_init("nodes", std::as_bytes(std::span<const std::uint32_t>(nodes)));
  forest.categories = ctx.storage_init("categories", std::as_bytes(std::span<const std::uint32_t>(categories)));
  forest.leaf_vectors = ctx.storage_init("leaf vectors", {});
  forest.trees = ctx.storage_init("trees", std::as_bytes(std::span<const PTree>(trees)));
  struct Case {
    float f0, f1;
    float tree[4];
  };
  // Each case lists the leaf value expected from each tree. In row 0, 1.0 <= 1.5 takes tree 0's
  // left leaf 10, and 1.0 > 0 takes tree 3's right leaf 0.5. Row 5 sits exactly on both thresholds
  // and goes left, so the tests are inclusive. In row 6, -0.0 goes left at tree 3 just as 0.0
  // would.
  const std::vector<Case> cases = {
      {1.0f, 0.0f, {10, 2, 200, 0.5f}},    {nan, nan, {10, 1, 100, 0.25f}},
      {3.7f, 1.0f, {20, 1, 100, 0.5f}},    {5e9f, -0.0f, {20, 2, 100, 0.5f}},
      {-2.0f, -1.0f, {10, 2, 200, 0.25f}}, {1.5f, -0.5f, {10, 2, 200, 0.5f}},
      {-0.0f, 0.0f, {10, 2, 200, 0.25f}},
  };
  const auto n = static_cast<std::uint32_t>(cases.size());
  std::vector<float> rows, start;
  for (const auto& c : cases) {
    rows.insert(rows.end(), {c.f0, c.f1});
    start.insert(start.end(), {0.0f, 0.0f});
  }
  PredictBuffers set = PredictBuffers::create(ctx, forest, BlockShape{n, 2, 2, n});
  set.run_block(ctx, PredictArgs{n, 2, 2, 0, 4, 0, 0, 0}, rows, start, 0);
  std::vector<float> out(2 * n);
  set.read_margins(ctx, out);
  for (std::uint32_t r = 0; r < n; ++r) {
    const auto& t = cases[r].tree;
    // Every leaf value is a small binary fraction, so these sums are exact and an exact equality
    // check is valid.
    EXPECT_EQ(out[2 * r], (0.0f + t[0]) + t[2]) << "row " << r;
    EXPECT_EQ(out[2 * r + 1], (0.0f + t[1]) + t[3]) << "row " << r;
  }
}

// Scalar runs over whole grids: every row gets its trees, and blocks land at their offset
// in the read-back buffer.
TEST(GpuKernels, GridsCoverEveryRow) {
  TERVANE_REQUIRE_GPU(ctx);
  // Both nodes are their own children, making two single-leaf trees worth 0.5 and 0.25. Every row
  // should therefore end at its starting margin plus 0.75, which is exact for integers below 300.
  const std::vector<std::uint32_t> nodes = {0, 0, 0, bits(0.5f), 0, 0, 1, bits(0.25f)};
  const std::vector<PTree> trees = {{0, 0, 0, 0}, {1, 0, 0, 0}};
  ForestBuffers forest;
  forest.nodes = ctx.storage_init("nodes", std::as_bytes(std::span<const std::uint32_t>(nodes)));
  forest.categories = ctx.storage_init("categories", {});
  forest.leaf_vectors = ctx.storage_init("leaf vectors", {});
  forest.trees = ctx.storage_init("trees", std::as_bytes(std::span<const PTree>(trees)));
  const std::uint32_t capacity = 300;
  PredictBuffers set = PredictBuffers::create(ctx, forest, BlockShape{200, 1, 1, capacity});
  std::uint32_t start = 0;
  // Blocks of 1, 64, 65 and 170 rows total exactly the capacity of 300, and start runs 0, 1, 65,
  // 130. Each block's margins begin at their global row index, so out[r] == r + 0.75 shows both
  // that every row ran and that each block landed at its offset.
  for (std::uint32_t n : {1u, 64u, 65u, 170u}) {
    std::vector<float> rows(n, 0.0f), margins(n);
    for (std::uint32_t r = 0; r < n; ++r) margins[r] = static_cast<float>(start + r);
    set.run_block(ctx, PredictArgs{n, 1, 1, 0, 2, 0, 0, 0}, rows, margins, start);
    start += n;
  }
  std::vector<float> out(capacity);
  set.read_margins(ctx, out);
  for (std::uint32_t r = 0; r < start; ++r) EXPECT_EQ(out[r], static_cast<float>(r) + 0.75f) << r;
}

}  // namespace
}  // namespace tervane::backend
