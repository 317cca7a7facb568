/*
 * Implements the parametric distributions behind the distributional objectives: log density, cdf,
 * quantile, CRPS, mean and standard deviation for normal, log-normal, gamma, Poisson and negative
 * binomial. Continuous families use closed forms or special functions. The count families find
 * quantiles by integer search on the cdf. Their CRPS comes from two CountBlocks walks: a mass
 * pass, then an integral pass. The Fisher information helpers work on clamped natural parameters,
 * and the negative binomial size term is summed over a walk as well. Families are looked up in
 * name tables indexed by the enum value.
 */
#include "objective/distributional/dist.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "objective/distributional/count_blocks.h"
#include "objective/distributional/special.h"

namespace tervane::objective {
namespace {

using namespace special;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::size_t index_of(DistFamily family) {
  const auto code = static_cast<std::size_t>(family);
  return code < kDistFamilyCount ? code : 0;  // unknown bytes behave as normal
}

template <std::size_t N>
std::optional<DistFamily> find_name(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    // The table position is the enum value, so the tables must follow the enumerator order.
    if (names[i] == name) return static_cast<DistFamily>(i);
  }
  return std::nullopt;
}

// ---- quantiles ------------------------------------------------------------------------

// P(k, x) - q, measured from the nearer end.
double gamma_err(double k, double x, double q) {
  // Taking the difference from the nearer tail, through gamma_q for q ≥ 0.5, keeps precision when
  // q is close to 1.
  return q >= 0.5 ? (1.0 - q) - gamma_q(k, x) : gamma_p(k, x) - q;
}

// Quantile of the standard gamma of shape k, 0 < q < 1.
double standard_gamma_quantile(double k, double q) {
  double x;
  if (k <= 1) {
    // Starting guess for shape k ≤ 1: a power law below the threshold t and an exponential tail
    // above it.
    const double t = 1.0 - k * (0.253 + 0.12 * k);
    x = q < t ? std::pow(q / t, 1.0 / k) : 1.0 - std::log(1.0 - (q - t) / (1.0 - t));
  } else {
    const double tail = q < 0.5 ? q : 1.0 - q;
    const double s = std::sqrt(-2.0 * std::log(tail));
    const double w =
        ((2.30753 + 0.27061 * s) / (1.0 + s * (0.99229 + 0.04481 * s)) - s) / (3.0 * std::sqrt(k));
    const double base = 1.0 - 1.0 / (9.0 * k);
    if (q >= 0.5) {
      x = std::max(k * std::pow(base - w, 3), 0.001);
    } else {
      const double x_wh = k * std::pow(base + w, 3);
      // x_small inverts the small-x form P(k, x) ≈ x^k / Γ(k+1). It is taken when the cubic guess
      // is tiny or smaller.
      const double x_small = std::exp((std::log(q) + ln_gamma(k + 1.0)) / k);
      x = x_wh > 0.001 ? std::max(x_wh, x_small) : x_small;
    }
  }
  // Halley steps on P(k, x) = q.
  for (int it = 0; it < 100; ++it) {
    // If x reaches a non-positive value the quantile is taken as 0.
    if (x <= 0) return 0.0;
    const double density = std::exp(ln_gamma_prefactor(k, x)) / x;
    // A density that underflows or overflows ends the Halley steps, and the bracketing search
    // takes over.
    if (!std::isnormal(density)) break;
    const double err = gamma_err(k, x, q);
    // Capping u at 1 keeps the Halley denominator 1 - u/2 at least 0.5.
    const double u = std::min(((k - 1.0) / x - 1.0) * err / density, 1.0);
    const double step = (err / density) / (1.0 - u / 2.0);
    const double previous = x;
    x -= step;
    // A step that overshoots below zero halves the previous point instead.
    if (x <= 0) x = previous / 2.0;
    if (std::fabs(step) < 1e-15 * x) return x;
  }
  // Bracket and bisect in log space.
  x = std::max(x, 2.2250738585072014e-308);
  double lo = x;
  while (gamma_err(k, lo, q) > 0) {
    lo /= 2.0;
    if (lo == 0) return 0.0;
  }
  double hi = x;
  while (gamma_err(k, hi, q) < 0) {
    hi *= 2.0;
    if (hi == kInf) return kInf;
  }
  for (int it = 0; it < 200; ++it) {
    // Bisection uses the geometric mean and stops once no double lies strictly between lo and hi.
    const double mid = std::exp((std::log(lo) + std::log(hi)) / 2.0);
    if (!(mid > lo && mid < hi)) break;
    if (gamma_err(k, mid, q) >= 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // hi is always the side where P(k, hi) ≥ q.
  return hi;
}

// Smallest integer n with cdf(n) >= q, q < 1.
double count_quantile(const Dist& dist, double q) {
  const double mean = dist.mean();
  const double sd = dist.sd();
  // The start is the normal approximation truncated to an integer and floored at 0. For example,
  // Poisson mean 100 with q = 0.5 starts at n = 100.
  double n = std::fmax(std::trunc(mean + sd * norm_ppf(q)), 0.0);
  double lo;
  double hi;
  // If the start already satisfies cdf ≥ q, the search moves down in doubling steps. lo may reach
  // -1, where the cdf is 0.
  if (dist.cdf(n) >= q) {
    hi = n;
    lo = n - 1.0;
    double step = 1.0;
    while (lo >= 0 && dist.cdf(lo) >= q) {
      hi = lo;
      step *= 2.0;
      lo = std::max(hi - step, -1.0);
    }
  } else {
    lo = n;
    hi = n + 1.0;
    double step = 1.0;
    // Otherwise the search moves up in doubling steps, giving infinity once hi passes 1e300.
    while (dist.cdf(hi) < q) {
      lo = hi;
      step *= 2.0;
      hi = lo + step;
      if (!std::isfinite(hi) || hi > 1e300) return kInf;
    }
  }
  // Integer bisection keeps cdf(lo) < q ≤ cdf(hi) until the two are adjacent.
  while (hi - lo > 1.0) {
    constexpr double kHuge = 8.988465674311579e307;
    const double mid = (std::fabs(lo) > kHuge || std::fabs(hi) > kHuge)
                           ? std::trunc(lo / 2.0 + hi / 2.0)
                           : std::trunc((lo + hi) / 2.0);
    if (!(mid > lo && mid < hi)) break;
    if (dist.cdf(mid) >= q) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

// ---- CRPS of the count families ----------------------------------------------------------

double sum_squares(double n) { return n * (n + 1.0) * (2.0 * n + 1.0) / 6.0; }

double count_crps(const Dist& dist, double x) {
  const double mean = dist.mean();
  // Mass pass: total mass over the blocks plus a geometric tail bound.
  CountBlocks walk(dist);
  double total = 0.0;
  double tail = kInf;
  int n_blocks = 0;
  while (true) {
    const CountBlock b = walk.step();
    ++n_blocks;
    total += b.mass;
    // g is the ratio of the next block's mass to this block's mass; if it stays below 1, the rest
    // is bounded by the geometric sum mass·g/(1-g).
    const double g = (b.next_width / b.width) * std::exp(b.log_ratio);
    tail = g >= 1.0 ? kInf : b.mass * g / (1.0 - g);
    // Blocks are added until the walk passes the mean with a negligible tail bound, or the block
    // cap is reached. The integral pass repeats exactly this many blocks.
    if ((b.start + b.width > mean && tail < 1e-12 * total) || n_blocks >= kMaxCountBlocks) break;
  }
  if (std::isfinite(tail)) {
    total += tail;
  } else {
    // An unbounded tail estimate is dropped from the total and from the tail term below.
    tail = 0.0;
  }
  // Integral pass: exact sum of (F - [y >= x])^2 over each block's unit intervals.
  CountBlocks again(dist);
  // Below the first block F is 0, so for x < start the integrand is 1 over [x, start).
  double crps = std::max(again.start() - x, 0.0);
  double mass_so_far = 0.0;
  double end = again.start();
  for (int i = 0; i < n_blocks; ++i) {
    const CountBlock b = again.step();
    const double o = b.start;
    const double w = b.width;
    // h is the normalised cdf before the block. t is its increase per unit, spread evenly over the
    // block.
    const double h = mass_so_far / total;
    const double t = (std::min((mass_so_far + b.mass) / total, 1.0) - h) / w;
    if (x <= o) {
      // For a block wholly at or after x, Σ_{i=1..w} (1 - h - i·t)² expands to these three terms.
      crps += w * (1.0 - h) * (1.0 - h) - w * (w + 1.0) * (1.0 - h) * t + t * t * sum_squares(w);
    } else if (x >= o + w) {
      // For a block wholly before x, Σ_{i=1..w} (h + i·t)² expands the same way.
      crps += w * h * h + w * (w + 1.0) * h * t + t * t * sum_squares(w);
    } else {
      // When x falls inside the block, a whole units come before x and one unit is split at
      // fraction phi. The units after that are summed like the after-x case, starting from index
      // c.
      const double a = std::floor(x - o);
      const double bb = a + 1.0;
      const double c = bb + 1.0;
      const double phi = x - o - a;
      const double fa = h + bb * t;
      crps += (1.0 - fa) * (1.0 - fa) * (1.0 - phi) + fa * fa * phi;
      if (a > 0) crps += t * t * a * bb * (2.0 * a + 1.0) / 6.0 + h * h * a + a * bb * h * t;
      if (w > bb) {
        crps += (1.0 - h) * (1.0 - h) * (w - c + 1.0) - (1.0 - h) * t * (w + c) * (w - c + 1.0) +
                t * t * (sum_squares(w) - sum_squares(c - 1.0));
      }
    }
    mass_so_far += b.mass;
    end = o + w;
  }
  // Geometric tail beyond the last block.
  const double l = std::clamp(tail / total, 0.0, 1.0);
  // The tail beyond the last block is treated as geometric with the pmf ratio at its end. A ratio
  // of 1 or more is replaced by 0.
  double rho = again.pmf_ratio(end);
  if (!(rho < 1.0)) rho = 0.0;
  const double rho2 = rho * rho;
  // With x at or before the end, the tail adds only the squared survival terms, Σ (l·ρ^i)² for i ≥
  // 1.
  if (x <= end) return crps + l * l * rho2 / (1.0 - rho2);
  // With x beyond the end, p whole units and a fraction phi of the tail lie before x.
  const double p = std::floor(x - end);
  const double phi = x - end - p;
  const double v = l * std::pow(rho, p + 1.0);
  return crps + (1.0 - phi) * v * v + phi * (1.0 - v) * (1.0 - v) + p -
         2.0 * l * rho * (1.0 - std::pow(rho, p)) / (1.0 - rho) +
         l * l * rho2 * (1.0 - std::pow(rho, 2.0 * p)) / (1.0 - rho2) +
         l * l * std::pow(rho, 2.0 * p + 4.0) / (1.0 - rho2);
}

// ---- Fisher information of the negative binomial size -------------------------------------

// E[psi'(r) - psi'(r + Y)] - mu / (r (mu + r)), walked over the distribution.
double nb_size_information(double mu, double r) {
  const Dist dist{DistFamily::NegativeBinomial, mu, r};
  CountBlocks walk(dist);
  if (walk.max_width() <= 1.0) {
    const double start = walk.start();
    // Narrow blocks are single integers. ψ'(r) - ψ'(r+y) equals Σ_{j<y} 1/(r+j)², so its
    // expectation is Σ_j P(Y > j)/(r+j)². Integers below start have survival taken as 1 and
    // contribute ψ'(r) - ψ'(r+start) directly.
    double x = start > 0 ? trigamma(r) - trigamma(r + start) : 0.0;
    double cdf = 0.0;
    for (int n = 1;; ++n) {
      const CountBlock b = walk.step();
      cdf = std::min(cdf + b.mass, 1.0);
      const double survival = std::max(1.0 - cdf, 0.0);
      const double ry = r + b.start;
      x += survival / (ry * ry);
      // The sum stops past the mean once the survival falls below 1e-12.
      if (b.start >= mu && survival < 1e-12) break;
      if (n >= kMaxCountBlocks) {
        const double rho = std::exp(b.log_ratio);
        // At the block cap the remaining survival is extended geometrically with the last pmf
        // ratio.
        if (rho < 1.0) x += survival * rho / (1.0 - rho) / (ry * ry);
        break;
      }
    }
    return x - mu / (r * (mu + r));
  }
  // Wide blocks: each block's spread enters through its uniform variance.
  const double spread = (mu + r) * (mu + r);
  double t_sum = 0.0;
  double w_sum = 0.0;
  for (int n = 1;; ++n) {
    const CountBlock b = walk.step();
    const double c = b.start + (b.width - 1.0) / 2.0;
    const double t = r + c;
    t_sum += b.mass * (((b.width * b.width - 1.0) / 12.0 + (c - mu) * (c - mu)) / (spread * t) +
                       trigamma_minus_recip(t));
    w_sum += b.mass;
    const double g = (b.next_width / b.width) * std::exp(b.log_ratio);
    const double tail = g >= 1.0 ? kInf : b.mass * g / (1.0 - g);
    if ((b.start + b.width > mu && tail < 1e-12 * w_sum) || n >= kMaxCountBlocks) break;
  }
  return trigamma_minus_recip(r) - t_sum / w_sum;
}

}  // namespace

// ---- names ------------------------------------------------------------------------------

std::string_view objective_name(DistFamily family) { return kDistObjectiveNames[index_of(family)]; }
std::string_view json_name(DistFamily family) { return kDistJsonNames[index_of(family)]; }
std::string_view debug_name(DistFamily family) { return kDistDebugNames[index_of(family)]; }

std::optional<DistFamily> dist_family_from_objective(std::string_view name) {
  return find_name(kDistObjectiveNames, name);
}

std::optional<DistFamily> dist_family_from_json_name(std::string_view name) {
  return find_name(kDistJsonNames, name);
}

// Poisson has one parameter; every other family has two.
std::size_t dist_width(DistFamily family) { return family == DistFamily::Poisson ? 1 : 2; }

double clamp_natural(double theta) {
  return std::min(std::max(theta, -kNaturalClamp), kNaturalClamp);
}

// ---- Fisher information and the size score ---------------------------------------------------

std::array<double, 2> fisher(DistFamily family, double theta0, double theta1) {
  // s is the exponential of the clamped second natural parameter, a shape or size for gamma and
  // negative binomial.
  const double s = std::exp(clamp_natural(theta1));
  switch (family) {
    case DistFamily::Gamma:
      return {s, s * s * trigamma_minus_recip(s)};
    case DistFamily::Poisson:
      return {std::exp(clamp_natural(theta0)), 0.0};
    case DistFamily::NegativeBinomial: {
      const double mu = std::exp(clamp_natural(theta0));
      // The size entry scales nb_size_information by s², matching the log-size parameterisation.
      return {mu * s / (mu + s), s * s * nb_size_information(mu, s)};
    }
    case DistFamily::Normal:
    case DistFamily::LogNormal:
      break;
  }
  // Normal and log-normal give 1/s² for the location and a constant 2 for the log scale.
  return {1.0 / (s * s), 2.0};
}

NbSizeScore nb_size_score(double mu, double r, double y) {
  const double e = (y - mu) / (mu + r);
  // log1p keeps precision when e is near 0; below -0.5 the log of the ratio is taken directly.
  const double f = e >= -0.5 ? std::log1p(e) : std::log((r + y) / (mu + r));
  const double non_digamma = f - e;
  // The first member is the full size score; the second leaves out the digamma terms.
  return {non_digamma + digamma_minus_ln(r + y) - digamma_minus_ln(r), non_digamma};
}

// ---- Dist ---------------------------------------------------------------------------------

double Dist::log_prob(double x) const {
  switch (family) {
    case DistFamily::LogNormal: {
      // Log-normal with log-mean first and log-sd second; the -l term is the Jacobian of the log.
      if (x <= 0) return -kInf;
      const double l = std::log(x);
      const double z = (l - first) / second;
      return -l - std::log(second) - kHalfLn2Pi - 0.5 * z * z;
    }
    case DistFamily::Gamma:
      if (x <= 0) return -kInf;
      // Gamma with mean first and shape second, so its rate is shape/mean.
      return ln_gamma_prefactor(second, x * second / first) - std::log(x);
    case DistFamily::Poisson: {
      if (x < 0) return -kInf;
      // At x = 0 the leading term is set to 0 instead of computing 0 · log(mean).
      const double lead = x == 0 ? 0.0 : x * std::log(first);
      return lead - first - ln_gamma(x + 1.0);
    }
    case DistFamily::NegativeBinomial: {
      if (x < 0) return -kInf;
      const double mu = first;
      const double r = second;
      const double lead = x == 0 ? 0.0 : x * (std::log(mu) - std::log(mu + r));
      // Negative binomial with mean mu and size r.
      return lead + ln_gamma_ratio(r, x) - ln_gamma(x + 1.0) - r * std::log1p(mu / r);
    }
    case DistFamily::Normal:
      break;
  }
  const double z = (x - first) / second;
  return -kHalfLn2Pi - std::log(second) - 0.5 * z * z;
}

double Dist::cdf(double x) const {
  switch (family) {
    case DistFamily::LogNormal:
      if (x <= 0) return 0.0;
      return 0.5 * erfc(-(std::log(x) - first) / second * kFracSqrt2);
    case DistFamily::Gamma:
      if (x <= 0) return 0.0;
      return gamma_p(second, x * second / first);
    case DistFamily::Poisson:
      if (x < 0) return 0.0;
      if (x == kInf) return 1.0;
      // P(Y ≤ n) for a Poisson equals the upper regularised gamma Q(n+1, mean).
      return gamma_q(std::floor(x) + 1.0, first);
    case DistFamily::NegativeBinomial: {
      if (x < 0) return 0.0;
      if (x == kInf) return 1.0;
      const double mu = first;
      const double r = second;
      const double n = std::floor(x) + 1.0;
      const double f = mu / (mu + r);
      const double e = r / (mu + r);
      // NaN or non-positive parameters give NaN.
      if (!(n > 0) || !(r > 0) || std::isnan(f) || std::isnan(e)) return kNaN;
      if (e <= 0) return 0.0;
      if (f <= 0) return 1.0;
      const double ln_e = e > 0.5 ? std::log1p(-f) : std::log(e);
      const double ln_f = f > 0.5 ? std::log1p(-e) : std::log(f);
      const double big = std::max(r, n);
      const double small = std::min(r, n);
      const double l =
          std::exp(n * ln_f + r * ln_e + ln_gamma_ratio(big, small) - ln_gamma(small));
      // The incomplete beta is expanded on whichever side the threshold favours, and the other
      // side is obtained as a complement.
      if (e < (r + 1.0) / (r + n + 2.0)) return l * beta_fraction(r, n, e) / r;
      return 1.0 - l * beta_fraction(n, r, f) / n;
    }
    case DistFamily::Normal:
      break;
  }
  return 0.5 * erfc(-(x - first) / second * kFracSqrt2);
}

double Dist::quantile(double q) const {
  // A NaN q or one outside [0, 1] gives NaN.
  if (std::isnan(q) || q < 0 || q > 1) return kNaN;
  switch (family) {
    case DistFamily::LogNormal:
      return std::exp(first + second * norm_ppf(q));
    case DistFamily::Gamma:
      if (q == 0) return 0.0;
      if (q >= 1) return kInf;
      // The standard gamma quantile is rescaled by mean/shape.
      return first * standard_gamma_quantile(second, q) / second;
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
      // Count quantiles at q ≥ 1 are infinite; count_quantile requires q < 1.
      if (q >= 1) return kInf;
      return count_quantile(*this, q);
    case DistFamily::Normal:
      break;
  }
  return first + second * norm_ppf(q);
}

double Dist::crps(double x) const {
  switch (family) {
    case DistFamily::LogNormal: {
      const double mu = first;
      const double sigma = second;
      const double half_var = mu + sigma * sigma / 2.0;
      const double a = std::exp(ln_norm_cdf(-sigma * kFracSqrt2) + half_var);
      // Below zero F is 0, so the CRPS grows linearly by -x beyond its value at 0.
      if (x <= 0) return 2.0 * a - x;
      const double z = (std::log(x) - mu) / sigma;
      return x * (2.0 * norm_cdf(z) - 1.0) +
             2.0 * (a - std::exp(half_var + ln_norm_cdf(z - sigma)));
    }
    case DistFamily::Gamma: {
      const double m = first;
      const double k = second;
      const double beta = k / m;
      const double e = std::exp(ln_gamma_ratio(k, 0.5) - kLnSqrtPi) / beta;
      // e is a term that does not depend on x and is subtracted in both branches.
      if (x <= 0) return m - x - e;
      const double y = x * beta;
      return x * (2.0 * gamma_p(k, y) - 1.0) - m * (2.0 * gamma_p(k + 1.0, y) - 1.0) - e;
    }
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
      return count_crps(*this, x);
    case DistFamily::Normal:
      break;
  }
  const double z = (x - first) / second;
  // Closed-form normal CRPS: σ(z(2Φ(z) - 1) + 2φ(z) - 1/√π).
  return second * (z * (2.0 * norm_cdf(z) - 1.0) + 2.0 * norm_pdf(z) - kFracSqrtPi);
}

std::vector<double> Dist::params() const {
  // Poisson reports one parameter and the rest report two, matching dist_width.
  if (family == DistFamily::Poisson) return {first};
  return {first, second};
}

double Dist::mean() const {
  switch (family) {
    case DistFamily::LogNormal:
      // The log-normal mean is exp(mu + sigma²/2); every other family stores its mean in first.
      return std::exp(first + second * second / 2.0);
    case DistFamily::Gamma:
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
    case DistFamily::Normal:
      break;
  }
  return first;
}

double Dist::sd() const {
  switch (family) {
    case DistFamily::LogNormal: {
      const double s2 = second * second;
      return std::sqrt(std::expm1(s2) * std::exp(2.0 * first + s2));
    }
    case DistFamily::Gamma:
      // The gamma sd is mean/√shape.
      return std::sqrt(first * first / second);
    case DistFamily::Poisson:
      return std::sqrt(first);
    case DistFamily::NegativeBinomial:
      // The negative binomial variance is mu + mu²/r.
      return std::sqrt(first + first * first / second);
    case DistFamily::Normal:
      break;
  }
  // Normal takes the absolute value, so a negative scale still gives a positive sd.
  return std::fabs(second);
}

}  // namespace tervane::objective
