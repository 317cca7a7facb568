/*
 * Turns each row's natural-parameter outputs into gradient and hessian pairs for the negative
 * log-likelihood of the chosen family, and supplies the matching margin transforms, label checks,
 * starting margins and per-round parameter choice. DistLoss::gradient picks the family and
 * run_family picks the step mode, both as template arguments, so dist_rows runs one instantiation
 * of row_cells. row_cells calls nll_derivatives and then floors, replaces or divides by the Fisher
 * information. Outputs are stored row-major with k cells per row, k from dist_width. Starting
 * margins come from weighted maximum-likelihood fits over the labels and are already on the
 * natural scale.
 */
#include "objective/distributional/dist_loss.h"

#include <array>
#include <cmath>
#include <limits>

#include "error.h"
#include "objective/distributional/special.h"
#include "objective/elementwise.h"
#include "panic.h"
#include "rng.h"

namespace tervane::objective {
namespace {

using special::digamma_minus_ln;
using special::trigamma;
using special::trigamma_minus_recip;

// Hessians below this floor, and NaN ones in floor_hess, are raised to it, so each hessian written
// stays positive.
constexpr double kHessFloor = 1.0000000168623835e-16;  // 1e-16 as float32, widened
// These are the ends of the size bracket searched in negbinomial_margins; the lower one also
// floors the mean there.
constexpr double kExp30 = 10686474581524.463;
constexpr double kExpMinus30 = 9.357622968840175e-14;

// Maps a natural parameter to its positive value; clamping first keeps the exponential finite and
// nonzero.
double positive(double theta) { return std::exp(clamp_natural(theta)); }

// rho - 1 - ln rho, without cancellation near rho = 1.
double gamma_gap(double rho) {
  // Near rho = 1 both rho - 1 and ln rho approach 0, so the direct difference loses digits; on
  // [0.5, 2] log1p_gap evaluates it as a series instead.
  if (rho >= 0.5 && rho <= 2.0) return special::log1p_gap(rho - 1.0);
  return rho - 1.0 - std::log(rho);
}

// floor_hess floors a NaN because its comparison is false; floor_keep_nan lets NaN through, so a
// NaN Fisher term in natural mode makes the gradient NaN rather than dividing it by the floor.
double floor_hess(double h) { return h > kHessFloor ? h : kHessFloor; }  // NaN takes the floor
double floor_keep_nan(double v) { return v < kHessFloor ? kHessFloor : v; }

// Gradient and hessian for the two natural parameters of one row; the second pair stays zero for
// Poisson.
struct RowCells {
  double g0 = 0.0, g1 = 0.0, h0 = 0.0, h1 = 0.0;
};

// Gradients (and, in hessian mode, the exact second derivatives) of the negative
// log-likelihood in the natural parameters.
template <DistFamily F, DistGradient G>
RowCells nll_derivatives(double t0, double t1, double y) {
  RowCells c;
  // With s = exp(t1) the loss is ln s + z^2/2 plus a constant, where z standardizes the target (ln
  // y for the log-normal); differentiating in t0 and in t1 = ln s gives the lines below.
  if constexpr (F == DistFamily::Normal || F == DistFamily::LogNormal) {
    const double s = positive(t1);
    const double target = F == DistFamily::LogNormal ? std::log(y) : y;
    const double z = (target - t0) / s;
    c.g0 = -z / s;
    c.g1 = 1.0 - z * z;
    if constexpr (G == DistGradient::Hessian) {
      c.h0 = 1.0 / (s * s);
      c.h1 = 2.0 * z * z;
    }
  } else if constexpr (F == DistFamily::Gamma) {
    // Gamma with rate k/m: the t0 derivative is k(1 - y/m), and the t1 derivative is k times
    // psi(k) - ln k plus the gap y/m - 1 - ln(y/m).
    const double m = positive(t0);
    const double k = positive(t1);
    const double shape_term = digamma_minus_ln(k) + gamma_gap(y / m);
    c.g0 = k * (1.0 - y / m);
    c.g1 = k * shape_term;
    if constexpr (G == DistGradient::Hessian) {
      c.h0 = k * y / m;
      // Second t1 derivative of k*S(k) with dk/dt1 = k: k*S + k^2*S', where S' is trigamma minus
      // 1/k.
      c.h1 = k * shape_term + k * k * trigamma_minus_recip(k);
    }
  } else if constexpr (F == DistFamily::Poisson) {
    // Loss is lambda - y ln lambda, differentiated in t0 = ln lambda; e.g. lambda = 3, y = 5 gives
    // g0 = -2, h0 = 3.
    const double lambda = positive(t0);
    c.g0 = lambda - y;
    if constexpr (G == DistGradient::Hessian) c.h0 = lambda;
  } else {
    const double mu = positive(t0);
    const double r = positive(t1);
    const double score = nb_size_score(mu, r, y).score;
    // The mean derivative is chained through mu = exp(t0); the size score is chained through r =
    // exp(t1) and negated for the loss.
    c.g0 = r * (mu - y) / (r + mu);
    c.g1 = -r * score;
    if constexpr (G == DistGradient::Hessian) {
      const double rm = r + mu;
      const double ry = r + y;
      c.h0 = ry * r * mu / (rm * rm);
      c.h1 = -r * score - r * r * ((mu - y) * (mu - y) / (ry * rm * rm) +
                                   trigamma_minus_recip(ry) - trigamma_minus_recip(r));
    }
  }
  return c;
}

template <DistFamily F, DistGradient G>
RowCells row_cells(double t0, double t1, double y) {
  // Exact hessians can be zero or negative; e.g. the Normal h1 = 2z^2 is 0 when the label equals
  // the mean, so both are floored.
  RowCells c = nll_derivatives<F, G>(t0, t1, y);
  if constexpr (G == DistGradient::Hessian) {
    c.h0 = floor_hess(c.h0);
    c.h1 = floor_hess(c.h1);
  } else {
    // The other two modes read the Fisher information at the current parameters: Fisher uses it as
    // the hessian, while Natural divides the gradient by it and sets unit hessians, making the
    // step a natural-gradient step.
    const std::array<double, 2> info = fisher(F, t0, t1);
    if constexpr (G == DistGradient::Fisher) {
      c.h0 = floor_hess(info[0]);
      c.h1 = floor_hess(info[1]);
    } else {
      c.g0 /= floor_keep_nan(info[0]);
      c.g1 /= floor_keep_nan(info[1]);
      c.h0 = 1.0;
      c.h1 = 1.0;
    }
  }
  return c;
}

template <DistFamily F, DistGradient G>
void dist_rows(const RowChunk& chunk) {
  // Cells per row; t1 is read only when there are two.
  constexpr std::size_t k = F == DistFamily::Poisson ? 1 : 2;
  check_cells(chunk, k, 1);
  const float* m = chunk.preds.data();
  const float* y = chunk.labels.data();
  GradPair* out = chunk.out.data();
  for (std::size_t i = 0; i < chunk.rows; ++i) {
    double w = 1.0;
    if (chunk.weights) {
      w = (*chunk.weights)[i];
      // A zero-weight row is written as zeros before any evaluation, so derivatives that come out
      // NaN or infinite cannot turn 0 * NaN into NaN.
      if (w == 0.0) {
        for (std::size_t j = 0; j < k; ++j) out[i * k + j] = GradPair{0.0f, 0.0f};
        continue;
      }
    }
    const double t0 = m[i * k];
    const double t1 = k == 2 ? static_cast<double>(m[i * k + 1]) : 0.0;
    const RowCells c = row_cells<F, G>(t0, t1, y[i]);
    // The weight scales both gradient and hessian; both are computed in double and narrowed to
    // float only on write.
    out[i * k] = GradPair{static_cast<float>(w * c.g0), static_cast<float>(w * c.h0)};
    if constexpr (k == 2) {
      out[i * k + 1] = GradPair{static_cast<float>(w * c.g1), static_cast<float>(w * c.h1)};
    }
  }
}

template <DistFamily F>
void run_family(DistGradient mode, std::span<const float> preds, std::span<const float> labels,
                const Weights& weights, std::span<GradPair> out) {
  const std::size_t k = dist_width(F);
  // Maps the runtime mode to a compile-time instantiation, so the per-row loop does not branch on
  // the mode.
  switch (mode) {
    case DistGradient::Fisher:
      return multi_output_cells(k, preds, labels, weights, out,
                                dist_rows<F, DistGradient::Fisher>);
    case DistGradient::Hessian:
      return multi_output_cells(k, preds, labels, weights, out,
                                dist_rows<F, DistGradient::Hessian>);
    case DistGradient::Natural:
      return multi_output_cells(k, preds, labels, weights, out,
                                dist_rows<F, DistGradient::Natural>);
  }
  // Reached only when mode holds a value outside the three enumerators.
  panic("distributional gradient mode out of range");
}

// Whether value j of a row is a positive parameter stored through exp.
bool through_exp(DistFamily family, std::size_t j) {
  // Normal and LogNormal keep the location raw and store only the scale (j = 1) as a log; every
  // value of Gamma, Poisson and NegativeBinomial is a log. E.g. Gamma j = 0 is true, Normal j = 0
  // is false.
  return j == 1 || !(family == DistFamily::Normal || family == DistFamily::LogNormal);
}

// ---- base margins ---------------------------------------------------------------------------

struct Labelled {
  std::span<const float> labels;
  Weights weights;
  // Missing weights count as 1 per row.
  double weight(std::size_t i) const { return weights ? (*weights)[i] : 1.0; }
};

// Natural-scale margin of a positive estimate; a log of -inf or a very large log is left to
// clamp_natural.
double clamped_log(double x) { return clamp_natural(std::log(x)); }

// Weighted mean and weighted spread of y (or ln y), both divided by the total weight. E.g. labels
// 1 and 3 with unit weights give mean 2, sd 1, margins {2, 0}.
std::array<double, 2> normal_margins(const Labelled& d, double total, bool log_scale) {
  const auto z = [&](std::size_t i) {
    const double y = d.labels[i];
    return log_scale ? std::log(y) : y;
  };
  double sum = 0.0;
  for (std::size_t i = 0; i < d.labels.size(); ++i) sum += d.weight(i) * z(i);
  const double mean = sum / total;
  double sq = 0.0;
  for (std::size_t i = 0; i < d.labels.size(); ++i) {
    const double dz = z(i) - mean;
    sq += d.weight(i) * (dz * dz);
  }
  return {mean, clamped_log(std::sqrt(sq / total))};
}

double weighted_mean(const Labelled& d, double total) {
  double sum = 0.0;
  for (std::size_t i = 0; i < d.labels.size(); ++i) sum += d.weight(i) * d.labels[i];
  return sum / total;
}

// Shape k solving ln k - psi(k) = s by Newton steps on ln k.
double gamma_shape_margin(double s) {
  // s is the log of the weighted mean minus the weighted mean of ln y, which is at least 0. When s
  // = 0 (all labels equal) or s is NaN there is no finite shape, so the top of the clamp is
  // returned.
  if (!(s > 0.0)) return kNaturalClamp;
  // Closed-form starting guess for k from s, refined by the loop below.
  double k = (3.0 - s + std::sqrt((s - 3.0) * (s - 3.0) + 24.0 * s)) / (12.0 * s);
  for (int step = 0; step < 100; ++step) {
    const double ln_k = std::log(k);
    // Newton step on x = ln k for f = ln k - psi(k) - s, where f = -digamma_minus_ln(k) - s and
    // df/dx = 1 - k*psi'(k).
    const double x = ln_k - (-digamma_minus_ln(k) - s) / (1.0 - k * trigamma(k));
    const double next = positive(x);
    // Stops once the relative change is below 1e-14, or after 100 steps.
    const bool converged = std::fabs(next / k - 1.0) < 1e-14;
    k = next;
    if (converged) break;
  }
  return clamped_log(k);
}

std::array<double, 2> gamma_margins(const Labelled& d, double total) {
  const double m = weighted_mean(d, total);
  double log_sum = 0.0;
  for (std::size_t i = 0; i < d.labels.size(); ++i) {
    log_sum += d.weight(i) * std::log(static_cast<double>(d.labels[i]));
  }
  // The shape statistic s passed to gamma_shape_margin.
  const double s = std::log(m) - log_sum / total;
  return {clamped_log(m), gamma_shape_margin(s)};
}

// The size r by bisection on ln r over [-30, 30] of the likelihood score in r.
std::array<double, 2> negbinomial_margins(const Labelled& d, double total) {
  const double mean = weighted_mean(d, total);
  const double mu = mean > kExpMinus30 ? mean : kExpMinus30;  // NaN takes the floor
  const auto score = [&](double r) {
    double sum = 0.0;
    for (std::size_t i = 0; i < d.labels.size(); ++i) {
      sum += d.weight(i) * nb_size_score(mu, r, d.labels[i]).score;
    }
    return sum;
  };
  double size;
  // The summed score is positive where the likelihood still rises with r. If it is still
  // nonnegative at the largest r, the fit sits at the top clamp; if it is already nonpositive at
  // the smallest r, it sits at the bottom.
  if (score(kExp30) >= 0.0) {
    size = kNaturalClamp;
  } else if (score(kExpMinus30) <= 0.0) {
    size = -kNaturalClamp;
  } else {
    double lo = -kNaturalClamp;
    double hi = kNaturalClamp;
    // Keeps score(e^lo) > 0 and score(e^hi) <= 0; halving a width of 60 reaches 1e-12 after 46
    // steps, well inside the 200-step cap.
    for (int step = 0; step < 200 && !(hi - lo < 1e-12); ++step) {
      const double mid = (lo + hi) / 2.0;
      if (score(std::exp(mid)) > 0.0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // Already on the log scale, so unlike mu it does not go through clamped_log.
    size = (lo + hi) / 2.0;
  }
  return {clamped_log(mu), size};
}

}  // namespace

std::string DistLoss::name() const { return std::string(objective_name(family_)); }

void DistLoss::gradient(std::span<const float> preds, std::span<const float> labels,
                        Weights weights, std::span<GradPair> out) const {
  // Selects the family's instantiation; run_family then selects the mode.
  switch (family_) {
    case DistFamily::Normal:
      return run_family<DistFamily::Normal>(mode_, preds, labels, weights, out);
    case DistFamily::LogNormal:
      return run_family<DistFamily::LogNormal>(mode_, preds, labels, weights, out);
    case DistFamily::Gamma:
      return run_family<DistFamily::Gamma>(mode_, preds, labels, weights, out);
    case DistFamily::Poisson:
      return run_family<DistFamily::Poisson>(mode_, preds, labels, weights, out);
    case DistFamily::NegativeBinomial:
      return run_family<DistFamily::NegativeBinomial>(mode_, preds, labels, weights, out);
  }
  // Reached only when family_ holds a byte outside the five enumerators.
  panic("distribution family out of range");
}

void DistLoss::pred_transform(std::span<float> values) const {
  const std::size_t k = dist_width(family_);
  // E.g. Normal with k = 2 and five values: the first four are transformed as two rows and the
  // fifth is left raw.
  const std::size_t whole = values.size() / k * k;  // a trailing partial row stays
  for (std::size_t i = 0; i < whole; ++i) {
    // A stored ln sigma becomes sigma, and so on; location values of Normal and LogNormal stay as
    // they are.
    if (through_exp(family_, i % k)) values[i] = static_cast<float>(positive(values[i]));
  }
}

void DistLoss::probs_to_margins(std::span<float> values) const {
  const std::size_t k = dist_width(family_);
  const std::size_t whole = values.size() / k * k;
  for (std::size_t i = 0; i < whole; ++i) {
    if (!through_exp(family_, i % k)) continue;
    const float x = values[i];
    // Inverse of pred_transform on the same cells; a nonpositive or NaN parameter has no log and
    // becomes NaN.
    values[i] = x > 0.0f ? std::log(x) : std::numeric_limits<float>::quiet_NaN();
  }
}

std::vector<float> DistLoss::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t k = dist_width(family_);
  Labelled d{info_labels(info), info.weights};
  // With fewer weights than labels, only the weighted prefix of the labels is used, so weight(i)
  // never reads past the end.
  if (d.weights && d.weights->size() < d.labels.size()) {
    d.labels = d.labels.first(d.weights->size());
  }
  double total = 0.0;
  for (std::size_t i = 0; i < d.labels.size(); ++i) total += d.weight(i);
  // No labels, or a total weight that is zero, negative or NaN, yields k zero margins.
  if (d.labels.empty() || !(total > 0.0)) return std::vector<float>(k, 0.0f);

  std::array<double, 2> margins{};
  switch (family_) {
    case DistFamily::Normal:
      margins = normal_margins(d, total, false);
      break;
    case DistFamily::LogNormal:
      margins = normal_margins(d, total, true);
      break;
    case DistFamily::Gamma:
      margins = gamma_margins(d, total);
      break;
    case DistFamily::Poisson:
      // The Poisson maximum-likelihood rate is the weighted mean, stored as its log.
      margins = {clamped_log(weighted_mean(d, total)), 0.0};
      break;
    case DistFamily::NegativeBinomial:
      margins = negbinomial_margins(d, total);
      break;
  }
  std::vector<float> out(k);
  // Only the first k entries are copied, so Poisson drops the unused second margin.
  for (std::size_t j = 0; j < k; ++j) out[j] = static_cast<float>(margins[j]);
  return out;
}

void DistLoss::validate_base_score(double base_score) const {
  // Poisson has one parameter, so a positive scalar can stand for it; any other value goes to
  // refuse_base_score.
  if (family_ == DistFamily::Poisson) {
    if (!(base_score > 0.0)) refuse_base_score();
    return;
  }
  // The two-parameter families reject any scalar base score.
  throw TervaneError::invalid_parameter(
      "base_score",
      "a scalar cannot set the several parameters of a `dist:*` objective; supply per-row "
      "`base_margin` instead");
}

void DistLoss::validate_info(const data::MetaInfo& info) const {
  const auto refuse_if = [&](auto outside) {
    for (float y : info_labels(info)) {
      // A NaN label makes both comparisons false, so it is never refused here.
      if (outside(y)) refuse_label_domain();  // NaN passes
    }
  };
  switch (family_) {
    case DistFamily::Normal:
      return;
    case DistFamily::LogNormal:
    case DistFamily::Gamma:
      // Log-normal and gamma need strictly positive labels; the count families also accept zero.
      return refuse_if([](float y) { return y <= 0.0f; });
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
      return refuse_if([](float y) { return y < 0.0f; });
  }
}

std::optional<ReducedGradient> DistLoss::split_gradient(std::uint64_t round,
                                                        std::span<const GradPair> grads) const {
  // Poisson has a single cell per row, so there is nothing to select.
  if (family_ == DistFamily::Poisson) return std::nullopt;
  std::size_t j;
  if (split_direction_ == static_cast<std::uint8_t>(DistSplitDirection::Cyclic)) {
    // Even rounds pick the first parameter and odd rounds the second.
    j = round % 2;
  } else if (split_direction_ == static_cast<std::uint8_t>(DistSplitDirection::Random)) {
    // Mixes the round, folds in the seed, mixes again and takes the low bit; the choice depends
    // only on the round and seed_, so repeating a round repeats it.
    std::uint64_t state = round;
    state = splitmix64(state) ^ seed_;
    j = splitmix64(state) & 1;
  } else {
    return std::nullopt;  // "all", or no direction
  }
  ReducedGradient reduced;
  reduced.width = 1;
  reduced.cells.reserve(grads.size() / 2 + 1);
  // Rows hold two cells each, so stepping by 2 from j collects parameter j of every row, in row
  // order.
  for (std::size_t i = j; i < grads.size(); i += 2) reduced.cells.push_back(grads[i]);
  return reduced;
}

metric::EvalMetric DistLoss::default_metric() const { return metric::EvalMetric::nll(family_); }

}  // namespace tervane::objective
