/*
 * Finds, for the gradients and the hessians of a span of pairs, the scale 2^-lsb that turns every
 * finite value into an exact integer, applies it, and judges whether integer sums stay exact.
 * domains_of scans chunks in parallel with Scan and merges them with SumDomain::combine; the merge
 * is a max, a min and an and, so any split gives the same domains. to_fixed, exact_for and
 * row_bound all read those domains.
 */
#include "backend/exact_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "parallel/parallel.h"

namespace tervane::backend {
namespace {

constexpr std::size_t kDomainChunk = 4096;
constexpr std::size_t kFixedChunk = 16384;
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;

// Running domain of one component: the largest magnitude as bits (ordered like the values
// for non-negative floats), the smallest lowest-set-bit exponent, and whether a special
// value was seen. Branch-light so the chunk loop stays tight.
struct Scan {
  std::uint32_t max_bits = 0;
  std::int32_t lsb = kNoLsb;
  bool special = false;

  void add(float x) {
    // Clearing the sign bit leaves the magnitude's bits; exponent field 255 marks infinity or NaN,
    // which only sets special and stays out of max and lsb.
    const std::uint32_t a = std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu;
    const std::uint32_t e = a >> 23;
    const bool is_special = e == 255;
    special |= is_special;
    if (is_special || a == 0) return;
    max_bits = std::max(max_bits, a);
    lsb = std::min(lsb, lowest_set_bit(x));
  }

  // With no values max_bits stays 0 and lsb stays kNoLsb, so the domain reads as empty.
  SumDomain domain() const { return {std::bit_cast<float>(max_bits), lsb, !special}; }
};

// For lsb -3 the scale is 8, so 0.375 (3 x 2^-3) becomes 3.
double scale_of(const SumDomain& d) { return std::ldexp(1.0, -d.lsb); }

// NaN maps to 0, values at or past 2^63 clamp to the int64 limits, and the cast truncates toward
// zero.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// M = max x 2^-lsb, exact in double (max has 24 significant bits).
double magnitude(const SumDomain& d) { return std::ldexp(static_cast<double>(d.max), -d.lsb); }

// The part of M above 16 bits bounds each row's high counter: M = 2^40 gives hi 2^24 and
// 2147483647 / 2^24 = 127 rows; M = 2^20 gives hi 16 and the cap of 65536 rows; hi above 2^31 - 1
// allows no row.
std::uint64_t component_bound(const SumDomain& d) {
  if (!d.has_values()) return kUnbounded;
  const double m = magnitude(d);
  if (m < 1.0) return kUnbounded;
  const double hi = std::ceil(m / 65536.0);
  constexpr double kMaxHigh = 2147483647.0;
  if (hi > kMaxHigh) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(kMaxHigh / hi), 65536);
}

}  // namespace

SumDomain SumDomain::combine(const SumDomain& a, const SumDomain& b) {
  return {std::max(a.max, b.max), std::min(a.lsb, b.lsb), a.finite && b.finite};
}

// A normal float is its 24-bit significand times 2^(e-150), a subnormal its mantissa times 2^-149,
// so the integer's trailing zeros raise the exponent: 0.375 has e 125, significand 0xC00000 with
// 22 trailing zeros, giving -25 + 22 = -3.
std::int32_t lowest_set_bit(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t e = (bits >> 23) & 0xFF;
  const std::uint32_t m = bits & 0x7FFFFF;
  const std::uint32_t s = e == 0 ? m : m | 0x800000u;
  const std::int32_t base = e == 0 ? -149 : static_cast<std::int32_t>(e) - 150;
  return base + std::countr_zero(s);
}

std::int64_t fixed_point(float x, const SumDomain& d) {
  if (!d.has_values()) return 0;
  return saturate(static_cast<double>(x) * scale_of(d));
}

Domains domains_of(std::span<const GradPair> pairs) {
  return parallel::parallel_reduce(
      0, pairs.size(), kDomainChunk, Domains{},
      [&](std::size_t lo, std::size_t hi) {
        Scan g, h;
        for (std::size_t i = lo; i < hi; ++i) {
          g.add(pairs[i].grad);
          h.add(pairs[i].hess);
        }
        return Domains{g.domain(), h.domain()};
      },
      [](const Domains& a, const Domains& b) {
        return Domains{SumDomain::combine(a.grad, b.grad), SumDomain::combine(a.hess, b.hess)};
      });
}

void to_fixed(std::span<const GradPair> pairs, const Domains& d, std::span<FixedPair> out) {
  // An empty domain scales by 0: all its values are zeros.
  const double gs = d.grad.has_values() ? scale_of(d.grad) : 0.0;
  const double hs = d.hess.has_values() ? scale_of(d.hess) : 0.0;
  parallel::parallel_for(0, pairs.size(), kFixedChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out[i] = {saturate(static_cast<double>(pairs[i].grad) * gs),
                saturate(static_cast<double>(pairs[i].hess) * hs)};
    }
  });
}

// Infinite or NaN values fail; otherwise n copies of M must fit in 2^53: M = 2^20 allows n up to
// 2^33, and a product that overflows 64 bits fails.
bool exact_for(const SumDomain& d, std::uint64_t n) {
  if (!d.finite) return false;
  if (!d.has_values()) return true;
  const double m = magnitude(d);
  if (m > kTwo53) return false;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(m), n, &total)) return false;
  return total <= static_cast<std::uint64_t>(kTwo53);
}

std::uint64_t row_bound(const Domains& d) {
  return std::min(component_bound(d.grad), component_bound(d.hess));
}

}  // namespace tervane::backend
