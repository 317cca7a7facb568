/*
 * Double-precision special functions for the distribution code: log gamma and its ratios, the
 * regularized incomplete gamma P and Q, erfc and the normal log-cdf, pdf and quantile, an
 * incomplete-beta continued fraction, and digamma and trigamma with their large-argument parts
 * split off. The incomplete-gamma pieces are shared: gamma_series and gamma_fraction return P or Q
 * without the prefactor x^a e^-x / Gamma(a), ln_gamma_prefactor supplies its log, and erfc reuses
 * the fraction at a = 1/2 with its own prefactor. Digamma and trigamma shift a small argument past
 * 10 by recurrence before using asymptotic series. Invalid arguments give NaN.
 */
#include "objective/distributional/special.h"

#include <cmath>
#include <limits>

namespace tervane::objective::special {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr double kLnSqrtPiErfc = 0.5723649429247004;  // the rounding erfc was tuned with
constexpr double kLn2 = 0.6931471805599453;
// Relative stopping tolerance shared by the series and continued fractions; kTiny replaces
// near-zero Lentz denominators and kHuge seeds c.
constexpr double kTol = 1e-15;
constexpr double kTiny = 1e-300;
constexpr double kHuge = 1e300;

// Stirling correction S(x) = ln Gamma(x) - ((x - 1/2) ln x - x + ln sqrt(2 pi)).
double stirling(double x) {
  // Asymptotic series in 1/x^2, accurate only for large x; callers use it from x >= 10.
  const double u = 1.0 / (x * x);
  return (1.0 / x) *
         (1.0 / 12 -
          u * (1.0 / 360 -
               u * (1.0 / 1260 - u * (1.0 / 1680 - u * (1.0 / 1188 - u * 0.0019175269175269176)))));
}

double lanczos_ln_gamma(double x) {
  static constexpr double kC[9] = {0.9999999999998099,  676.5203681218851,   -1259.1392167224028,
                                   771.3234287776531,   -176.6150291621406,  12.507343278686905,
                                   -0.13857109526572012, 9.984369578019572e-6, 1.5056327351493116e-7};
  // Lanczos form on the shifted argument; ln_gamma sends only 0.5 <= x < 10 here.
  x -= 1.0;
  double a = kC[0];
  const double t = x + 7.5;
  for (int i = 1; i < 9; ++i) a += kC[i] / (x + i);
  return kHalfLn2Pi + (x + 0.5) * std::log(t) - t + std::log(a);
}

// Continued fraction of Q(a, x) without its prefactor (modified Lentz).
double gamma_fraction(double a, double x) {
  double b = x + 1.0 - a;
  // c starts huge, standing in for an infinite first ratio, and near-zero d and c are replaced by
  // kTiny so no step divides by zero. The product h stops when a step changes it by less than kTol
  // relative, or after 10^6 terms.
  double c = kHuge;
  double d = 1.0 / b;
  double h = d;
  for (int n = 1; n < 1000000; ++n) {
    const double an = -n * (n - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kTol) break;
  }
  return h;
}

// Series of P(a, x) without its prefactor.
double gamma_series(double a, double x) {
  // Term n is x^n / (a(a+1)...(a+n)); the sum stops when a term falls below kTol of the total.
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n <= 1000000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (term < kTol * sum) break;
  }
  return sum;
}

std::pair<double, double> gamma_pq(double a, double x) {
  // NaN or a nonpositive a has no value; x <= 0 gives P = 0 and an infinite x gives P = 1.
  if (std::isnan(a) || std::isnan(x) || a <= 0) return {kNaN, kNaN};
  if (x <= 0) return {0.0, 1.0};
  if (x == kInf) return {1.0, 0.0};
  // From a = 10000 up, the uniform expansion in gamma_temme replaces the series and the fraction.
  if (a >= 10000) return gamma_temme(a, x);
  const double prefactor = std::exp(ln_gamma_prefactor(a, x));
  // Below x = a + 1 the series gives P and Q is taken as 1 - P; otherwise the fraction gives Q and
  // P = 1 - Q. E.g. a = 2, x = 1 uses the series.
  if (x < a + 1.0) {
    const double p = gamma_series(a, x) * prefactor;
    return {p, 1.0 - p};
  }
  const double q = gamma_fraction(a, x) * prefactor;
  return {1.0 - q, q};
}

// Temme's polynomials C0, C1, C2 in eta (DiDonato and Morris's coefficient sets).
constexpr double kTemmeC0[] = {
    -0.3333333333333333,     0.08333333333333333,    -0.014814814814814815,
    0.0011574074074074073,   0.0003527336860670194,  -0.0001787551440329218,
    3.919263178522438e-05,   -2.185448510679992e-06, -1.85406221071516e-06,
    8.296711340953087e-07,   -1.7665952736826078e-07, 6.707853543401498e-09,
    1.0261809784240309e-08,  -4.382036018453353e-09, 9.14769958223679e-10,
    -2.5514193994946248e-11, -5.830772132550426e-11, 2.4361948020667415e-11,
    -5.0276692801141755e-12, 1.1004392031956135e-13, 3.371763262400985e-13,
    -1.392388722418162e-13,  2.8534893807047445e-14, -5.139111834242572e-16,
    -1.9752288294349442e-15,
};
constexpr double kTemmeC1[] = {
    -0.001851851851851852,   -0.003472222222222222,  0.0026455026455026454,
    -0.0009902263374485596,  0.00020576131687242798, -4.018775720164609e-07,
    -1.8098550334489977e-05, 7.64916091608111e-06,   -1.6120900894563446e-06,
    4.647127802807434e-09,   1.378633446915721e-07,  -5.752545603517705e-08,
    1.1951628599778148e-08,  -1.7543241719747647e-11, -1.0091543710600413e-09,
    4.162792991842583e-10,   -8.56390702649298e-11,  6.067215101604758e-14,
    7.1624989648114856e-12,  -2.933186643771437e-12, 5.996696365683689e-13,
    -2.1671786527323313e-16, -4.978339972369262e-14, 2.0291628823713425e-14,
    -4.13125571381061e-15,
};
constexpr double kTemmeC2[] = {
    0.004133597883597883,    -0.0026813271604938273, 0.0007716049382716049,
    2.0093878600823047e-06,  -0.0001073665322636516, 5.2923448829120125e-05,
    -1.2760635188618728e-05, 3.423578734096138e-08,  1.3721957309062934e-06,
    -6.298992138380055e-07,  1.4280614206064242e-07, -2.0477098421990866e-10,
    -1.409252991086752e-08,  6.228974084922022e-09,  -1.3670488396617114e-09,
    9.428356159014678e-13,   1.2872252400089318e-10, -5.5645956134363323e-11,
    1.197593554636698e-11,   -4.1689782251838634e-15, -1.0940640427884595e-12,
    4.662239946390136e-13,   -9.905105763906907e-14, 1.8931876768373515e-17,
    8.859221872591127e-15,
};

template <std::size_t N>
double horner(const double (&c)[N], double x) {
  double s = c[N - 1];
  // Coefficients run from the constant term upward, s = c[0] + c[1] x + ... + c[N-1] x^(N-1); the
  // i-- > 0 test walks i from N - 2 down to 0.
  for (std::size_t i = N - 1; i-- > 0;) s = s * x + c[i];
  return s;
}

// -1/(2t) - 1/(12t^2) + ... : psi(t) - ln t for t >= 10.
double digamma_series(double t) {
  const double u = 1.0 / (t * t);
  return -0.5 / t -
         u * (1.0 / 12 -
              u * (1.0 / 120 -
                   u * (1.0 / 252 - u * (1.0 / 240 - u * (1.0 / 132 - u * (691.0 / 32760))))));
}

// psi'(t) - 1/t for t >= 10.
double trigamma_series(double t) {
  const double u = 1.0 / (t * t);
  return u * (0.5 + (1.0 / t) *
                        (1.0 / 6 -
                         u * (1.0 / 30 -
                              u * (1.0 / 42 -
                                   u * (1.0 / 30 -
                                        u * (5.0 / 66 - u * (691.0 / 2730 - u * (7.0 / 6))))))));
}

}  // namespace

double ln_gamma(double x) {
  if (std::isnan(x) || x < 0) return kNaN;
  if (x == 0) return kInf;
  if (x == kInf) return kInf;
  // Reflection Gamma(x) Gamma(1 - x) = pi / sin(pi x) for 0 < x < 0.5; since 1 - x is above 0.5,
  // the recursion goes only one level.
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
  // From 10 up, Stirling's form plus the stirling correction.
  if (x >= 10) return (x - 0.5) * std::log(x) - x + kHalfLn2Pi + stirling(x);
  return lanczos_ln_gamma(x);
}

double ln_gamma_ratio(double a, double b) {
  // For a >= 10 the difference is built from Stirling terms directly, so two large log gammas are
  // never subtracted; the (a - 0.5) ln((a + b)/a) term uses log1p(b/a).
  if (a >= 10) {
    return b * std::log(a + b) + (a - 0.5) * std::log1p(b / a) - b + stirling(a + b) -
           stirling(a);
  }
  return ln_gamma(a + b) - ln_gamma(a);
}

double ln_gamma_prefactor(double a, double x) {
  // Log of x^a e^-x / Gamma(a). For a >= 10, expanding ln Gamma(a) by Stirling turns a ln x - x
  // into -a(x/a - 1 - ln(x/a)); that gap is near 0 around the peak and comes from log1p_gap on
  // [0.5, 2].
  if (!(a >= 10)) return a * std::log(x) - x - ln_gamma(a);
  const double ratio = x / a;
  const double c = ratio - 1.0;
  const double gap = (ratio >= 0.5 && ratio <= 2.0) ? log1p_gap(c) : c - std::log(ratio);
  return 0.5 * std::log(a) - a * gap - kHalfLn2Pi - stirling(a);
}

double log1p_gap(double x) {
  // x - ln(1 + x) = 2s/(1 - y) - 2y (s/3 + s^2/5 + ...), y = x/(x + 2), s = y^2.
  const double y = x / (x + 2.0);
  const double s = y * y;
  double power = s;
  double sum = s / 3.0;
  for (int k = 2; k <= 20 && power > 1e-15 * s; ++k) {
    power *= s;
    sum += power / (2 * k + 1);
  }
  return 2.0 * s / (1.0 - y) - 2.0 * y * sum;
}

double erfc(double x) {
  if (std::isnan(x)) return kNaN;
  // erfc(0) = 1 exactly; an infinite x^2 means the tails 0 and 2.
  if (x == 0) return 1.0;
  const double x2 = x * x;
  if (x2 == kInf) return x > 0 ? 0.0 : 2.0;
  // erfc(|x|) = Q(1/2, x^2).
  const double prefactor = std::exp(0.5 * std::log(x2) - x2 - kLnSqrtPiErfc);
  double p;
  double q;
  // Small x^2 sums the series of P(1/2, x^2), whose first term 1/a = 2 seeds the sum; larger x^2
  // uses the continued fraction of Q.
  if (x2 < 1.5) {
    double term = 2.0;
    double sum = 2.0;
    for (int n = 1; n <= 1000000; ++n) {
      term *= x2 / (0.5 + n);
      sum += term;
      if (term < kTol * sum) break;
    }
    p = prefactor * sum;
    q = 1.0 - p;
  } else {
    q = prefactor * gamma_fraction(0.5, x2);
    p = 1.0 - q;
  }
  // Negative x uses erfc(x) = 2 - erfc(|x|) = 1 + P; e.g. x = -1 gives 1 + P(1/2, 1).
  return x > 0 ? q : 1.0 + p;
}

double ln_norm_cdf(double x) {
  if (std::isnan(x)) return kNaN;
  const double t = -x * kFracSqrt2;
  const double t2 = t * t;
  // Phi(x) = erfc(t)/2 with t = -x*kFracSqrt2. Outside the far left tail erfc is used directly,
  // and for x > 0 log1p keeps precision as Phi approaches 1.
  if (t <= 0 || t2 < 1.5) {
    if (x > 0) return std::log1p(-0.5 * erfc(x * kFracSqrt2));
    return std::log(0.5 * erfc(t));
  }
  if (t2 == kInf) return -kInf;
  // In the far left tail, ln(Q(1/2, t^2)/2) is assembled from the log prefactor and the log of the
  // fraction, so nothing underflows where erfc itself would.
  return 0.5 * std::log(t2) - t2 - kLnSqrtPiErfc + std::log(gamma_fraction(0.5, t2)) - kLn2;
}

double norm_cdf(double z) { return 0.5 * erfc(-z * kFracSqrt2); }

double norm_pdf(double z) { return std::exp(-kHalfLn2Pi - 0.5 * z * z); }

double norm_ppf(double p) {
  if (std::isnan(p) || p < 0 || p > 1) return kNaN;
  if (p == 0) return -kInf;
  if (p == 1) return kInf;
  static constexpr double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                  -2.759285104469687e+02, 1.383577518672690e+02,
                                  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                  -1.556989798598866e+02, 6.680131188771972e+01,
                                  -1.328068155288572e+01};
  static constexpr double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                  -2.400758277161838e+00, -2.549732539343734e+00,
                                  4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[4] = {7.784695709041462e-03, 3.224671290700398e-01,
                                  2.445134137142996e+00, 3.754408661907416e+00};
  // Three regions of a rational approximation: the tails use q = sqrt(-2 ln p) and the centre uses
  // p - 0.5; the upper tail mirrors the lower one with 1 - p.
  constexpr double kLow = 0.02425;
  constexpr double kHigh = 1.0 - kLow;
  double x;
  if (p < kLow) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= kHigh) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  // One Halley step against Phi, measured from the nearer end.
  const double e = p > 0.5 ? (1.0 - p) - 0.5 * erfc(x * kFracSqrt2)
                           : 0.5 * erfc(-x * kFracSqrt2) - p;
  // Both branches of e give Phi(x) - p, since (1 - p) - Q = Phi - p. Dividing by the density gives
  // the step u, and the Halley update uses phi' = -x phi.
  const double u = e / norm_pdf(x);
  return x - u / (1.0 + x * u / 2.0);
}

double gamma_p(double a, double x) { return gamma_pq(a, x).first; }

double gamma_q(double a, double x) { return gamma_pq(a, x).second; }

std::pair<double, double> gamma_temme(double a, double x) {
  // Uniform expansion in eta = sign(lambda - 1) sqrt(2 (lambda - 1 - ln lambda)) with lambda = x /
  // a; the gap is clipped at 0 so rounding cannot make its square root NaN.
  const double lambda = x / a;
  double gap = (lambda >= 0.5 && lambda <= 2.0) ? log1p_gap(lambda - 1.0)
                                                : lambda - 1.0 - std::log(lambda);
  gap = std::fmax(gap, 0.0);
  const double root = std::sqrt(2.0 * gap);
  const double eta = lambda < 1.0 ? -root : root;
  double r = 0.0;
  // The polynomial correction r is added only for |eta| < 1; outside that range p and q are the
  // erfc terms alone, and both are then clamped to [0, 1].
  if (std::fabs(eta) < 1.0) {
    const double series =
        horner(kTemmeC0, eta) + (horner(kTemmeC1, eta) + horner(kTemmeC2, eta) / a) / a;
    r = std::exp(-a * gap) / std::sqrt(2.0 * kPi * a) * series;
  }
  const double z = eta * std::sqrt(a / 2.0);
  const double p = 0.5 * erfc(-z) - r;
  const double q = 0.5 * erfc(z) + r;
  return {std::fmin(std::fmax(p, 0.0), 1.0), std::fmin(std::fmax(q, 0.0), 1.0)};
}

double beta_fraction(double a, double b, double x) {
  // Continued fraction of the incomplete beta without its prefactor, by modified Lentz. Each pass
  // applies the even coefficient m(b - m)x / ((a + 2m - 1)(a + 2m)) and then the odd one, testing
  // convergence on the odd step's change.
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m < 1000000; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kTol) break;
  }
  return h;
}

double digamma_minus_ln(double t) {
  // Returns psi(t) - ln t; a nonpositive or NaN t gives NaN.
  if (!(t > 0)) return kNaN;
  if (t >= 10) return digamma_series(t);
  // psi(t) = psi(u) - sum of 1/(t + j), with u >= 10.
  double shift = 0.0;
  double u = t;
  while (u < 10) {
    shift += 1.0 / u;
    u += 1.0;
  }
  return std::log(u) + digamma_series(u) - shift - std::log(t);
}

double trigamma(double t) {
  if (!(t > 0)) return kNaN;
  // Same upward shift: psi'(t) = psi'(u) + the sum of 1/(t + j)^2, then psi'(u) = 1/u +
  // trigamma_series(u).
  double shift = 0.0;
  double u = t;
  while (u < 10) {
    shift += 1.0 / (u * u);
    u += 1.0;
  }
  return shift + 1.0 / u + trigamma_series(u);
}

double trigamma_minus_recip(double t) {
  if (!(t > 0)) return kNaN;
  // For t >= 10 the series gives psi'(t) - 1/t directly, avoiding subtracting 1/t from a value
  // close to it.
  if (t >= 10) return trigamma_series(t);
  return trigamma(t) - 1.0 / t;
}

}  // namespace tervane::objective::special
