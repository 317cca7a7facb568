#pragma once
// Special functions of the distribution families, all float64. Invalid arguments give
// NaN (or the stated infinities); nothing throws or allocates.
#include <utility>

namespace tervane::objective::special {

inline constexpr double kHalfLn2Pi = 0.9189385332046728;  // ln sqrt(2 pi)
inline constexpr double kFracSqrt2 = 0.7071067811865476;  // 1 / sqrt 2
inline constexpr double kLnSqrtPi = 0.5723649429247001;   // ln sqrt(pi)
inline constexpr double kFracSqrtPi = 0.5641895835477563; // 1 / sqrt(pi)

// ln Gamma(x); NaN below 0, +inf at 0.
double ln_gamma(double x);
// ln Gamma(a + b) - ln Gamma(a).
double ln_gamma_ratio(double a, double b);
// a ln x - x - ln Gamma(a), accurate for large a near x = a.
double ln_gamma_prefactor(double a, double x);
// x - ln(1 + x), accurate for small x (meant for x in [-0.5, 1]).
double log1p_gap(double x);

double erfc(double x);
// ln Phi(x), accurate deep in the lower tail.
double ln_norm_cdf(double x);
// Phi(z) and phi(z) of the standard normal.
double norm_cdf(double z);
double norm_pdf(double z);
// Inverse of Phi; -inf at 0, +inf at 1, NaN outside [0, 1].
double norm_ppf(double p);

// Regularised incomplete gamma P(a, x) and Q(a, x) = 1 - P.
double gamma_p(double a, double x);
double gamma_q(double a, double x);
// Temme's uniform expansion for a >= 10000: (P, Q).
std::pair<double, double> gamma_temme(double a, double x);

// Continued fraction of the regularised incomplete beta function I_x(a, b).
double beta_fraction(double a, double b, double x);

// psi(t) - ln t; NaN for t <= 0.
double digamma_minus_ln(double t);
// psi'(t), and psi'(t) - 1/t without cancellation for large t; NaN for t <= 0.
double trigamma(double t);
double trigamma_minus_recip(double t);

}  // namespace tervane::objective::special
