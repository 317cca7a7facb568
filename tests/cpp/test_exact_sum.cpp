// Exact fixed-point sums: lowest set bits, domains, conversion, the exactness test and the
// row bound of the kernels' split counters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "backend/exact_sum.h"
#include "pool_testing.h"

namespace tervane::backend {
namespace {

// The smallest positive subnormal float, 2^-149, whose only set bit is bit -149.
constexpr float kSmallestSubnormal = std::numeric_limits<float>::denorm_min();

// The sign is ignored (-0.75 gives -2, like 0.75), so the exponent comes from the magnitude alone:
// 6 is binary 110, giving 1, and float max is (2^24 - 1) x 2^104, giving 104.
TEST(ExactSum, LowestSetBit) {
  const std::vector<std::pair<float, std::int32_t>> cases = {
      {1.0f, 0},           {0.5f, -1},    {0.75f, -2},        {-0.75f, -2},
      {3.0f, 0},           {6.0f, 1},     {kSmallestSubnormal, -149},
      {std::ldexp(1.0f, -126), -126},     {std::numeric_limits<float>::max(), 104},
      {std::ldexp(3.0f, -140), -140},
  };
  for (const auto& [x, e] : cases) EXPECT_EQ(lowest_set_bit(x), e) << x;
}

TEST(ExactSum, DomainsAndFixedValues) {
  const std::vector<GradPair> pairs = {{0.5f, 0.0f}, {0.75f, -0.0f}, {-1.0f, 0.0f}};
  // The grad domain takes max |x| = 1 and the lowest bit of 0.75 = 3 x 2^-2, so the fixed values
  // are x x 2^2: 0.5 gives 2, 0.75 gives 3 and -1 gives -4.
  const Domains d = domains_of(pairs);
  EXPECT_EQ(d.grad, (SumDomain{1.0f, -2, true}));
  EXPECT_EQ(d.hess, SumDomain{});  // all zeros: empty
  std::vector<FixedPair> fixed(pairs.size());
  to_fixed(pairs, d, fixed);
  const std::vector<std::int64_t> want = {2, 3, -4};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(fixed[i].grad, want[i]);
    EXPECT_EQ(fixed_point(pairs[i].grad, d.grad), want[i]);
    EXPECT_EQ(fixed[i].hess, 0);
  }
  // An empty domain sums exactly for any row count, even the largest uint64.
  EXPECT_TRUE(exact_for(d.hess, std::numeric_limits<std::uint64_t>::max()));
  // The empty domain is the identity of combine.
  EXPECT_EQ(SumDomain::combine(SumDomain{}, d.grad), d.grad);

  // Special values clear `finite` and add nothing else.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The finite entries still set max and lsb: grad keeps 1 (lsb 0) beside the NaN, and hess keeps
  // 2 (lsb 1) beside -inf.
  const Domains special = domains_of(std::vector<GradPair>{{nan, 2.0f}, {1.0f, -inf}});
  EXPECT_EQ(special.grad, (SumDomain{1.0f, 0, false}));
  EXPECT_EQ(special.hess, (SumDomain{2.0f, 1, false}));
  // A non-finite domain is refused even for a single row.
  EXPECT_FALSE(exact_for(special.grad, 1));

  // Out of range: saturated.
  const SumDomain tiny{1.0f, -149, true};
  // 1.0 scaled by 2^149 does not fit in int64, so the result saturates toward the sign of the
  // input.
  EXPECT_EQ(fixed_point(1.0f, tiny), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(fixed_point(-1.0f, tiny), std::numeric_limits<std::int64_t>::min());
}

// The reference domain is folded serially, one pair at a time, and is then compared with
// domains_of under 1 and 8 threads. The single subnormal at 77777 must still set hess lsb to -149
// whichever chunk it falls into.
TEST(ExactSum, DomainsDoNotDependOnThePool) {
  std::mt19937_64 gen(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<GradPair> pairs(100000);
  for (auto& p : pairs) p = {normal(gen), std::abs(normal(gen))};
  pairs[77777].hess = kSmallestSubnormal;
  SumDomain grad, hess;
  for (const auto& p : pairs) {
    grad = SumDomain::combine(grad, {std::abs(p.grad), lowest_set_bit(p.grad), true});
    hess = SumDomain::combine(hess, {std::abs(p.hess), lowest_set_bit(p.hess), true});
  }
  for (std::size_t threads : {1u, 8u}) {
    const Domains d = testing::pool_of(threads)->install([&] { return domains_of(pairs); });
    EXPECT_EQ(d.grad, grad);
    EXPECT_EQ(d.hess, hess);
    EXPECT_EQ(d.hess.lsb, -149);
  }
}

TEST(ExactSum, ExactnessAndRowBound) {
  // max x 2^-lsb = M.
  const auto domain = [](double m) { return SumDomain{1.0f, -static_cast<std::int32_t>(std::log2(m)), true}; };
  struct Case {
    SumDomain d;
    std::uint64_t n;
    bool exact;
  };
  // The cases put the limit at M x n = 2^53: 2^20 x 2^33 passes, one more row fails, and 2^53
  // passes for one row where 2^54 fails.
  const std::vector<Case> cases = {
      {domain(0x1p20), std::uint64_t{1} << 33, true},
      {domain(0x1p20), (std::uint64_t{1} << 33) + 1, false},
      {domain(0x1p53), 1, true},
      {domain(0x1p54), 1, false},
      {domain(0x1p40), std::numeric_limits<std::uint64_t>::max(), false},  // product overflows
      {SumDomain{1.0f, -149, true}, 1, false},  // a subnormal next to 1: M = 2^149
      {SumDomain{}, std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_for(c.d, c.n), c.exact) << c.d.lsb << " " << c.n;

  // M = 65536 x 40000: hi = 40000.
  const SumDomain m40000{40000.0f, -16, true};
  // The bound is the same whichever of grad or hess holds the domain, and it becomes kUnbounded
  // only when both are empty.
  EXPECT_EQ(row_bound({m40000, SumDomain{}}), 53687u);
  EXPECT_EQ(row_bound({SumDomain{}, m40000}), 53687u);
  EXPECT_EQ(row_bound({SumDomain{65535.0f, 0, true}, SumDomain{1.0f, 0, true}}), 65536u);
  EXPECT_EQ(row_bound({domain(0x1p36), SumDomain{}}), 2047u);
  EXPECT_EQ(row_bound({SumDomain{}, SumDomain{}}), kUnbounded);
}

}  // namespace
}  // namespace tervane::backend
