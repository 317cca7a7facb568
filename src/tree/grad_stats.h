#pragma once
// Gradient and hessian sums of a set of rows: the cell of every histogram and the statistics
// of every node. No invariant: a hessian sum may be zero or negative; scoring rejects such sides.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "grad_pair.h"

namespace tervane::tree {

struct GradStats {
  double grad = 0.0;
  double hess = 0.0;

  constexpr GradStats() = default;
  constexpr GradStats(double g, double h) : grad(g), hess(h) {}

  // Widens the f32 cell before adding.
  constexpr void add(const GradPair& p) {
    grad += static_cast<double>(p.grad);
    hess += static_cast<double>(p.hess);
  }
  constexpr GradStats& operator+=(const GradStats& o) {
    grad += o.grad;
    hess += o.hess;
    return *this;
  }
  constexpr GradStats& operator-=(const GradStats& o) {
    grad -= o.grad;
    hess -= o.hess;
    return *this;
  }
  friend constexpr GradStats operator+(GradStats a, const GradStats& b) { return a += b; }
  friend constexpr GradStats operator-(GradStats a, const GradStats& b) { return a -= b; }
  friend constexpr bool operator==(const GradStats&, const GradStats&) = default;
};

static_assert(sizeof(GradStats) == 16 && std::is_trivially_copyable_v<GradStats>);

// Both sums zero, of either sign; tested on the bits, with no compare chain in hot loops.
inline bool is_empty_cell(const GradStats& c) noexcept {
  return ((std::bit_cast<std::uint64_t>(c.grad) | std::bit_cast<std::uint64_t>(c.hess)) << 1) == 0;
}

}  // namespace tervane::tree
