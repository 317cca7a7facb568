/*
 * Builds the walks' 8-point rule once: each root of P8 on [-1, 1] is found by Newton iteration
 * from a cosine guess, mapped to t = (x + 1) / 2 and stored as node t^2 with weight 2t / ((1 -
 * x^2) P8'(x)^2), the [0, 1] weight times du/dt; rule() keeps it in a function-local static.
 */
#include "model/shap_rule.h"

#include <cmath>
#include <numbers>

namespace tervane::model::shap {
namespace {

struct Legendre {
  double p8;
  double p7;
};

// Runs the recurrence (n + 1) P(n+1) = (2n + 1) x P(n) - n P(n-1) from P1 and P2; after n = 7, cur
// is P8 and prev is P7.
Legendre legendre8(double x) {
  double prev = x;                        // P1
  double cur = (3.0 * x * x - 1.0) / 2.0;  // P2
  for (int n = 2; n < 8; ++n) {
    const double next = ((2.0 * n + 1.0) * x * cur - n * prev) / (n + 1.0);
    prev = cur;
    cur = next;
  }
  return {cur, prev};
}

double derivative8(double x, const Legendre& p) { return 8.0 * (x * p.p8 - p.p7) / (x * x - 1.0); }

}  // namespace

QuadratureRule endpoint_quadrature() {
  QuadratureRule rule{};
  for (std::size_t i = 0; i < kRulePoints; ++i) {
    double x = std::cos(std::numbers::pi * (static_cast<double>(i) + 0.75) / 8.5);
    for (int iteration = 0; iteration < 64; ++iteration) {
      const Legendre p = legendre8(x);
      const double step = p.p8 / derivative8(x, p);
      x -= step;
      if (std::fabs(step) < 1e-15) break;
    }
    const double d = derivative8(x, legendre8(x));
    const double t = (x + 1.0) / 2.0;
    // The guesses fall as i grows (x near 1 first), so filling from the end leaves the nodes
    // ascending.
    rule.nodes[kRulePoints - 1 - i] = static_cast<float>(t * t);
    rule.weights[kRulePoints - 1 - i] = static_cast<float>(2.0 * t / ((1.0 - x * x) * d * d));
  }
  return rule;
}

const QuadratureRule& rule() {
  static const QuadratureRule value = endpoint_quadrature();
  return value;
}

}  // namespace tervane::model::shap
