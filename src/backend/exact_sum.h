#pragma once
// Exact integer sums for GPU histograms. The finite nonzero values of one component
// (gradients or hessians) of a tree's pairs are all integer multiples of 2^lsb, the smallest
// lowest-set-bit exponent among them, so each value becomes a 64-bit integer by one exact
// scaling. When the node's sums cannot leave 2^53 in magnitude, the GPU's integer sums and
// the CPU's double sums are the same numbers, whatever the order of addition.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "grad_pair.h"

namespace tervane::backend {

inline constexpr std::int32_t kNoLsb = std::numeric_limits<std::int32_t>::max();
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

struct SumDomain {
  float max = 0.0f;           // largest magnitude among the finite nonzero values
  std::int32_t lsb = kNoLsb;  // smallest lowest-set-bit exponent among them
  bool finite = true;         // false when any value is infinite or NaN

  bool has_values() const noexcept { return lsb != kNoLsb; }
  // The empty domain is the identity.
  static SumDomain combine(const SumDomain& a, const SumDomain& b);
  friend bool operator==(const SumDomain&, const SumDomain&) = default;
};

struct Domains {
  SumDomain grad;
  SumDomain hess;
  friend bool operator==(const Domains&, const Domains&) = default;
};

// A fixed-point pair as the GPU reads it: 16 bytes per dataset row.
struct FixedPair {
  std::int64_t grad = 0;
  std::int64_t hess = 0;
};
static_assert(sizeof(FixedPair) == 16);

// x = odd integer x 2^e for a finite nonzero x; returns e.
std::int32_t lowest_set_bit(float x);

// x x 2^-lsb, truncated and saturated to int64 (exact for the values of the domain); 0 for
// an empty domain.
std::int64_t fixed_point(float x, const SumDomain& d);

// Both domains of a gradient array in one parallel pass over chunks of 4096 pairs; the
// result does not depend on the split.
Domains domains_of(std::span<const GradPair> pairs);

// Every pair's fixed values into out (the same length), in parallel.
void to_fixed(std::span<const GradPair> pairs, const Domains& d, std::span<FixedPair> out);

// Whether any n values of the domain sum exactly: finite, and M x n <= 2^53 with
// M = max x 2^-lsb (M <= 2^53 too). An empty domain always passes.
bool exact_for(const SumDomain& d, std::uint64_t n);

// The most rows one scatter slice may take so that its 32-bit counters stay exact: high parts
// (value >> 16) sum within 2^31 - 1, low parts below 2^32. kUnbounded without values.
std::uint64_t row_bound(const Domains& d);

}  // namespace tervane::backend
