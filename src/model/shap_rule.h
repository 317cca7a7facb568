#pragma once
// The quadrature rule of the SHAP walks: 8 Gauss-Legendre points on [0, 1] after the
// substitution u = t^2, exact for path polynomials of degree up to 15 in t (paths of at
// most eight distinct features).
#include <array>
#include <cstddef>

namespace tervane::model::shap {

inline constexpr std::size_t kRulePoints = 8;

struct QuadratureRule {
  std::array<float, kRulePoints> nodes;    // ascending
  std::array<float, kRulePoints> weights;  // sum to 1 within f32 rounding
};

// Computed in f64 by Newton iteration on the Legendre polynomial P8, rounded to f32.
QuadratureRule endpoint_quadrature();

// The process-wide rule, computed once on first use.
const QuadratureRule& rule();

}  // namespace tervane::model::shap
