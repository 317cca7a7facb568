/*
 * Fits and evaluates kernel-ridge inference for a Boulevard EBM. fit builds one TermKernel and
 * RidgeSolver per stage from that stage's term parts on the training rows, and records each term's
 * stage and position; every later query is const and reads only this state. Row norms, cell
 * standard errors and intervals follow one path: build kernel cross rows for a block of at most 32
 * items, solve them in the stage's solver, pull later stages back through stage 0, then reduce
 * each row to a squared norm.
 */
#include "inference/ebm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "error.h"
#include "model/model.h"
#include "objective/distributional/special.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "text/number_text.h"

namespace tervane::inference {
namespace {

constexpr std::uint64_t kBlockRows = 32;

// alpha is formatted before the check so the error can quote it. A NaN alpha also fails, since
// both comparisons are false. Example: alpha = 0.05 gives norm_ppf(0.975), about 1.96.
double z_of(double alpha) {
  const std::string shown = text::format_f64(alpha);
  if (!(alpha > 0.0 && alpha < 1.0))
    throw TervaneError::invalid_parameter("alpha", fmt::format("must be in (0, 1), got {}", shown));
  return objective::special::norm_ppf(alpha * -0.5 + 1.0);
}

// An empty span has nothing to shift, so its mean is taken as 0 instead of dividing by zero.
void subtract_mean(std::span<double> v) {
  double s = 0.0;
  for (const double x : v) s += x;
  const double m = v.empty() ? 0.0 : s / static_cast<double>(v.size());
  for (double& x : v) x -= m;
}

double squared_norm(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x * x;
  return s;
}

// Runs f(lo, hi) on 32-item blocks in parallel and concatenates their results in order.
template <class F>
std::vector<double> by_blocks(std::uint64_t count, F&& f) {
  // Ceiling division: count 70 gives blocks [0,32), [32,64) and [64,70). Count 0 gives no blocks
  // and an empty result.
  const std::uint64_t blocks = (count + kBlockRows - 1) / kBlockRows;
  const std::vector<std::vector<double>> parts = parallel::parallel_map(blocks, [&](std::size_t b) {
    const std::uint64_t lo = b * kBlockRows;
    return f(lo, std::min(count, lo + kBlockRows));
  });
  std::vector<double> out;
  out.reserve(count);
  // The parts are appended in block order, so the output matches the input order whatever order
  // the blocks ran in.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

EbmInference EbmInference::fit(std::shared_ptr<const model::BoostedModel> model, const data::DMatrix& train,
                               const NoiseVariance& noise, const KernelSolver& solver) {
  TERVANE_CHECK(model != nullptr, "EBM inference without a model");
  if (!model->ebm || !model->ebm->boulevard) {
    throw TervaneError::incompatible_model("model",
                                           "not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`");
  }
  const ebm::EbmInfo& record = *model->ebm;
  EbmInference out;
  // fit_noise checks `train` before anything else is built, so bad training data fails early.
  out.noise_variance_ = fit_noise(*model, train, noise);
  const ebm::EbmBoulevard& b = *record.boulevard;
  // This value becomes the s that TermPart::build receives for each term part.
  const double s = b.reg_lambda / b.subsample;
  // Example: learning_rate 0.1 gives lambda 10 and scale 11.
  out.lambda_ = 1.0 / b.learning_rate;
  out.scale_ = (b.learning_rate + 1.0) / b.learning_rate;
  out.n_rows_ = train.n_rows();
  out.term_stage_.assign(record.terms.size(), {0, 0});
  for (const ebm::Stage& stage : record.stages()) {
    std::vector<TermPart> parts;
    for (std::uint64_t t = stage.terms_begin; t < stage.terms_end; ++t) {
      parts.push_back(TermPart::build(record, model->trees(), static_cast<std::uint32_t>(t), train, s));
      // stages_.size() is still the index of the stage under construction, so every term maps to
      // (that stage, its offset within the stage).
      out.term_stage_[t] = {out.stages_.size(), t - stage.terms_begin};
    }
    TermKernel kernel(std::move(parts), out.n_rows_);
    RidgeSolver r = RidgeSolver::build(kernel, out.lambda_, solver);
    out.stages_.push_back(EbmStage{std::move(kernel), std::move(r)});
  }
  // The model is moved only at the end, because model->trees() is still read in the loop above.
  out.model_ = std::move(model);
  return out;
}

void EbmInference::through_first_stage(std::span<double> block, std::uint64_t b) const {
  if (stages_.empty() || b == 0) return;
  const std::uint64_t n = n_rows_;
  // Each vector v occupies block[v*n, (v+1)*n). Elements past b*n are left unchanged.
  TERVANE_CHECK(block.size() >= b * n, "through_first_stage: block shorter than its vectors");
  const TermKernel& k0 = stages_[0].kernel;
  std::vector<double> y(b * n, 0.0);
  parallel::parallel_for(0, b, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t v = lo; v < hi; ++v) {
      // A centred copy keeps the block intact for the subtraction below. Each parallel worker
      // writes only its own slice of y.
      std::vector<double> z(block.begin() + v * n, block.begin() + (v + 1) * n);
      subtract_mean(z);
      const std::span<double> yv(y.data() + v * n, n);
      for (const TermPart& p : k0.parts()) p.add_cell_sums_product(p.cell_sums(z), yv);
      subtract_mean(yv);
    }
  });
  // All b right-hand sides are solved together once every y_v has been formed. The block then
  // becomes v - scale (K~_0 + lambda I)^-1 K_0 v.
  stages_[0].solver.solve_vectors(y, b, lambda_);
  for (std::uint64_t i = 0; i < b * n; ++i) block[i] -= scale_ * y[i];
}

std::vector<double> EbmInference::prediction_norms(const data::DMatrix& data) const {
  check_data(*model_, data, "data", false);
  const std::uint64_t rows = data.n_rows();
  const std::uint64_t n = n_rows_;
  // cells[s][p][row]
  std::vector<std::vector<std::vector<std::uint64_t>>> cells(stages_.size());
  for (std::size_t s = 0; s < stages_.size(); ++s) {
    for (const TermPart& p : stages_[s].kernel.parts()) {
      std::vector<std::uint64_t> c(rows);
      for (std::uint64_t r = 0; r < rows; ++r) c[r] = p.grid.cell_of_row(data, r);
      cells[s].push_back(std::move(c));
    }
  }
  const double inv_n = 1.0 / static_cast<double>(n);
  return by_blocks(rows, [&](std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t m = hi - lo;
    std::vector<double> u(m * n, 0.0);
    for (std::size_t s = 0; s < stages_.size(); ++s) {
      const TermKernel& k = stages_[s].kernel;
      // Each block gets its own scratch, which lets blocks run in parallel without sharing
      // buffers.
      TermScratch scratch = k.scratch();
      std::vector<double> a(m * n, 0.0);
      std::vector<std::uint64_t> at(k.parts().size());
      for (std::uint64_t r = 0; r < m; ++r) {
        for (std::size_t p = 0; p < at.size(); ++p) at[p] = cells[s][p][lo + r];
        k.add_cross_row(at, scratch, std::span<double>(a).subspan(r * n, n));
      }
      stages_[s].solver.solve_vectors(a, m, lambda_);
      // Stages after the first are pulled back through stage 0 before being added to u, so u holds
      // A_0(x) + P(A_1(x)).
      if (s > 0) through_first_stage(a, m);
      for (std::uint64_t i = 0; i < m * n; ++i) u[i] += a[i];
    }
    std::vector<double> norms(m);
    for (std::uint64_t r = 0; r < m; ++r) {
      // |w(x)|^2 is taken as 1/n + scale^2 |u|^2. Example: n = 100, scale 11 and |u|^2 = 0.001
      // give 0.01 + 0.121 = 0.131.
      norms[r] = inv_n + squared_norm(std::span<const double>(u).subspan(r * n, n)) * scale_ * scale_;
    }
    return norms;
  });
}

void EbmInference::check_term(std::uint64_t term) const {
  if (term >= term_stage_.size()) {
    throw TervaneError::incompatible_model("term",
                                           fmt::format("the model has {} terms, got {}", term_stage_.size(), term));
  }
}

std::vector<double> EbmInference::cell_standard_errors(std::uint64_t term,
                                                       std::span<const std::uint64_t> cells) const {
  check_term(term);
  const auto [s, pos] = term_stage_[term];
  const TermPart& part = stages_[s].kernel.parts()[pos];
  const std::uint64_t n = n_rows_;
  const std::uint64_t grid_cells = part.grid.cells();
  // Every cell is checked before any work starts, so a bad index throws and no partial result is
  // returned.
  for (const std::uint64_t c : cells) {
    if (c >= grid_cells) {
      throw TervaneError::invalid_parameter("cells", fmt::format("the term has {} cells, got {}", grid_cells, c));
    }
  }
  // Unlike prediction_norms, no 1/n term is added: the standard error is scale * sigma * |A(cell)|
  // computed from the centred cross row of this one part.
  const double factor = scale_ * std::sqrt(noise_variance_);
  return by_blocks(cells.size(), [&](std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t m = hi - lo;
    TermScratch scratch = stages_[s].kernel.scratch();
    std::vector<double> a(m * n, 0.0);
    for (std::uint64_t r = 0; r < m; ++r) {
      part.add_centred_cross_row(cells[lo + r], scratch, std::span<double>(a).subspan(r * n, n));
    }
    stages_[s].solver.solve_vectors(a, m, lambda_);
    if (s > 0) through_first_stage(a, m);
    std::vector<double> se(m);
    for (std::uint64_t r = 0; r < m; ++r) {
      double norm = squared_norm(std::span<const double>(a).subspan(r * n, n));
      // A NaN or slightly negative norm is taken as 0, so the standard error is never NaN.
      if (std::isnan(norm)) norm = 0.0;
      se[r] = std::sqrt(std::max(norm, 0.0)) * factor;
    }
    return se;
  });
}

std::vector<double> EbmInference::term_standard_errors(std::uint64_t term, const data::DMatrix& data) const {
  check_data(*model_, data, "data", false);
  check_term(term);
  const auto [s, pos] = term_stage_[term];
  const TermPart& part = stages_[s].kernel.parts()[pos];
  std::vector<std::uint64_t> cells(data.n_rows());
  // Each row is mapped to its cell in this term's grid, and the row results come from
  // cell_standard_errors.
  for (std::uint64_t r = 0; r < cells.size(); ++r) cells[r] = part.grid.cell_of_row(data, r);
  return cell_standard_errors(term, cells);
}

TermBands EbmInference::term_bands(std::uint64_t term, double alpha) const {
  // alpha is validated before the term index.
  const double z = z_of(alpha);
  check_term(term);
  TermBands out;
  out.shape = ebm::term_shape(*model_, term);
  std::vector<std::uint64_t> cells(out.shape.values.size());
  for (std::uint64_t c = 0; c < cells.size(); ++c) cells[c] = c;
  out.standard_errors = cell_standard_errors(term, cells);
  // Bands cover only the cells that have both a shape value and a standard error.
  const std::size_t len = std::min(out.shape.values.size(), out.standard_errors.size());
  out.lower.resize(len);
  out.upper.resize(len);
  for (std::size_t i = 0; i < len; ++i) {
    out.lower[i] = out.shape.values[i] - z * out.standard_errors[i];
    out.upper[i] = out.shape.values[i] + z * out.standard_errors[i];
  }
  return out;
}

std::vector<Bounds> EbmInference::intervals(const data::DMatrix& data, double alpha, bool prediction) const {
  const double z = z_of(alpha);
  const std::vector<double> norms = prediction_norms(data);
  const model::Predictions<float> p = model_->predict(data, model::Iterations::best());
  const std::size_t len = std::min(norms.size(), p.values.size());
  std::vector<Bounds> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    // Example: sigma^2 = 4, norm 0.25 and z = 1.96 give a confidence half-width of 1.96 and a
    // prediction half-width of 1.96 * sqrt(5), about 4.38.
    double nu = std::isnan(norms[i]) ? 0.0 : std::max(norms[i], 0.0);
    if (prediction) nu += 1.0;
    const double h = z * std::sqrt(noise_variance_ * nu);
    const double pi = static_cast<double>(p.values[i]);
    out[i] = {pi - h, pi + h};
  }
  return out;
}

std::vector<Bounds> EbmInference::confidence_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(data, alpha, false);
}

std::vector<Bounds> EbmInference::prediction_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(data, alpha, true);
}

}  // namespace tervane::inference
