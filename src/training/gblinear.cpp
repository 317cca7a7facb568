// gblinear coordinate descent.
#include "training/gblinear.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "data/rows.h"
#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "training/grow_round.h"

namespace tervane::training {
namespace {

constexpr double kMinHessian = 1e-5;

// The step of one weight w from its column sums G and H.
double weight_step(const LinearSettings& s, double w, double g, double h) {
  if (h < kMinHessian) return 0.0;
  const double hl = s.lambda + h;
  const double gl = g + s.lambda * w;
  const double d = w - gl / hl >= 0.0 ? std::max(-(gl + s.alpha) / hl, -w) : std::min(-(gl - s.alpha) / hl, -w);
  return s.eta * d;
}

struct Sums {
  double g = 0.0;
  double h = 0.0;
};

// Rows per task of the margin pass.
constexpr std::uint64_t kMarginBlock = 8192;

// Column sums G = sum v g and H = sum v h v. A full column holds every row in order and is
// read without its index list.
template <bool Full>
Sums column_sums(const std::uint32_t* rows, const float* values, const GradPair* cells, std::uint64_t stride,
                 std::uint64_t n) {
  Sums s;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = values[i];
    const GradPair c = cells[(Full ? i : static_cast<std::uint64_t>(rows[i])) * stride];
    s.g += v * static_cast<double>(c.grad);
    s.h += v * static_cast<double>(c.hess) * v;
  }
  return s;
}

// g += v h d over one column.
template <bool Full>
void column_update(const std::uint32_t* rows, const float* values, GradPair* cells, std::uint64_t stride,
                   std::uint64_t n, float d) {
  for (std::uint64_t i = 0; i < n; ++i) {
    GradPair& c = cells[(Full ? i : static_cast<std::uint64_t>(rows[i])) * stride];
    c.grad = c.grad + (values[i] * c.hess) * d;
  }
}

// The previous full column's step applied and the next full column's sums taken in one pass:
// each row's gradient is updated before the next column reads it, as in two passes.
Sums update_then_sums(const float* previous, float d, const float* next, GradPair* cells, std::uint64_t stride,
                      std::uint64_t n) {
  Sums s;
  for (std::uint64_t i = 0; i < n; ++i) {
    GradPair& c = cells[i * stride];
    const float g = c.grad + (previous[i] * c.hess) * d;
    c.grad = g;
    const double v = next[i];
    s.g += v * static_cast<double>(g);
    s.h += v * static_cast<double>(c.hess) * v;
  }
  return s;
}

// One column of a weight step not yet folded into the gradients.
struct Pending {
  const std::uint32_t* rows = nullptr;
  const float* values = nullptr;
  std::uint64_t n = 0;
  bool full = false;
  float d = 0.0f;
};

void apply(const Pending& p, GradPair* cells, std::uint64_t stride) {
  if (p.full) {
    column_update<true>(p.rows, p.values, cells, stride, p.n, p.d);
  } else {
    column_update<false>(p.rows, p.values, cells, stride, p.n, p.d);
  }
}

// The round's steps added to the margins: per cell the bias step, then the feature steps in
// feature order, each a float32 addition, as if added one step at a time. Rows are
// independent, so blocks of rows run in parallel.
void add_steps(const FeatureColumns& columns, std::span<const float> bias_steps, std::span<const float> steps,
               std::uint64_t n_outputs, std::span<float> margins) {
  const std::uint64_t rows = margins.size() / n_outputs;
  const std::uint64_t n_features = columns.begin.size();
  parallel::parallel_for(0, rows, kMarginBlock, [&](std::size_t lo, std::size_t hi) {
    for (std::uint64_t k = 0; k < n_outputs; ++k) {
      float* m = margins.data() + k;
      if (bias_steps[k] != 0.0f) {
        for (std::uint64_t r = lo; r < hi; ++r) m[r * n_outputs] = m[r * n_outputs] + bias_steps[k];
      }
      for (std::uint64_t j = 0; j < n_features; ++j) {
        const float d = steps[j * n_outputs + k];
        if (d == 0.0f) continue;
        const std::uint32_t* idx = columns.rows.data() + columns.begin[j];
        const float* values = columns.values.data() + columns.begin[j];
        const std::uint64_t n = columns.end[j] - columns.begin[j];
        if (n == rows) {
          for (std::uint64_t r = lo; r < hi; ++r) m[r * n_outputs] = m[r * n_outputs] + values[r] * d;
          continue;
        }
        const std::uint64_t first = static_cast<std::uint64_t>(std::lower_bound(idx, idx + n, lo) - idx);
        for (std::uint64_t i = first; i < n && idx[i] < hi; ++i) {
          const std::uint64_t at = static_cast<std::uint64_t>(idx[i]) * n_outputs;
          m[at] = m[at] + values[i] * d;
        }
      }
    }
  });
}

}  // namespace

FeatureColumns FeatureColumns::from_dmatrix(const data::DMatrix& dtrain) {
  const std::uint64_t n_cols = dtrain.n_cols();
  FeatureColumns out;
  if (n_cols == 0) return out;
  data::CscMatrix csc = dtrain.to_csc();
  out.begin.resize(n_cols);
  out.end.resize(n_cols);
  // Zeros leave the column in place: each column is compacted within its own range.
  parallel::parallel_for(0, n_cols, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      const std::uint64_t first = csc.col_ptr[j];
      std::uint64_t kept = first;
      for (std::uint64_t i = first; i < csc.col_ptr[j + 1]; ++i) {
        if (csc.values[i] == 0.0f) continue;
        csc.row_idx[kept] = csc.row_idx[i];
        csc.values[kept] = csc.values[i];
        ++kept;
      }
      out.begin[j] = first;
      out.end[j] = kept;
    }
  });
  out.rows = std::move(csc.row_idx);
  out.values = std::move(csc.values);
  return out;
}

void coordinate_round(const FeatureColumns& columns, const LinearSettings& settings, std::uint64_t n_outputs,
                      std::span<GradPair> gradients, std::span<float> margins, model::LinearModel& linear) {
  const std::uint64_t rows = n_outputs == 0 ? 0 : gradients.size() / n_outputs;
  const std::uint64_t n_features = columns.begin.size();
  TERVANE_CHECK(margins.size() == gradients.size() && linear.bias.size() == n_outputs &&
                    linear.weights.size() == n_features * n_outputs,
                "gblinear buffers do not match the model");
  // The margins take the round's steps at its end; only the next round's gradients read them.
  std::vector<float> bias_steps(n_outputs, 0.0f);
  std::vector<float> steps(n_features * n_outputs, 0.0f);
  for (std::uint64_t k = 0; k < n_outputs; ++k) {
    GradPair* cells = gradients.data() + k;
    if (rows > 0) {
      Sums s;
      for (std::uint64_t r = 0; r < rows; ++r) {
        s.g += static_cast<double>(cells[r * n_outputs].grad);
        s.h += static_cast<double>(cells[r * n_outputs].hess);
      }
      const double d = s.h >= kMinHessian ? settings.eta * (-s.g / s.h) : 0.0;
      if (d != 0.0) {
        const float df = static_cast<float>(d);
        linear.bias[k] = linear.bias[k] + df;
        bias_steps[k] = df;
        for (std::uint64_t r = 0; r < rows; ++r) {
          GradPair& c = cells[r * n_outputs];
          c.grad = c.grad + c.hess * df;
        }
      }
    }
    // A weight's step reaches the gradients while the next column's sums are taken.
    std::optional<Pending> pending;
    for (std::uint64_t j = 0; j < n_features; ++j) {
      const std::uint64_t first = columns.begin[j];
      const std::uint64_t n = columns.end[j] - first;
      if (n == 0) continue;
      const std::uint32_t* idx = columns.rows.data() + first;
      const float* values = columns.values.data() + first;
      // Rows ascend without repeats, so a column of every row lists them in order.
      const bool full = n == rows;
      Sums s;
      if (pending && pending->full && full) {
        s = update_then_sums(pending->values, pending->d, values, cells, n_outputs, n);
      } else {
        if (pending) apply(*pending, cells, n_outputs);
        s = full ? column_sums<true>(idx, values, cells, n_outputs, n)
                 : column_sums<false>(idx, values, cells, n_outputs, n);
      }
      pending.reset();
      float& w = linear.weights[j * n_outputs + k];
      const double d = weight_step(settings, static_cast<double>(w), s.g, s.h);
      if (d == 0.0) continue;
      const float df = static_cast<float>(d);
      w = w + df;
      steps[j * n_outputs + k] = df;
      pending = Pending{idx, values, n, full, df};
    }
    if (pending) apply(*pending, cells, n_outputs);
  }
  add_steps(columns, bias_steps, steps, n_outputs, margins);
}

TrainResult train_linear(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         const objective::Loss& loss, std::span<const EvalDataset> evals,
                         std::uint64_t early_stopping_rounds, std::uint64_t num_boost_round,
                         model::BoostedModel model, RoundReporter reporter) {
  if (!evals.empty() || early_stopping_rounds > 0) {
    throw TervaneError::invalid_parameter("booster", "gblinear does not yet support evaluation sets or early stopping");
  }
  const std::uint64_t n_outputs = model.n_outputs;
  const std::uint64_t n_features = dtrain.n_cols();
  std::uint64_t n_weights;
  if (__builtin_mul_overflow(n_features, n_outputs, &n_weights)) {
    throw TervaneError::invalid_parameter(
        "booster", fmt::format("gblinear weights for {} features x {} outputs overflow the model size", n_features,
                               n_outputs));
  }
  std::vector<float> margins = model.margin_from_trees(data::Rows::matrix(dtrain), 0, 0);
  const FeatureColumns columns = FeatureColumns::from_dmatrix(dtrain);
  model::LinearModel linear = model.linear ? *model.linear
                                           : model::LinearModel{std::vector<float>(n_weights, 0.0f),
                                                                std::vector<float>(n_outputs, 0.0f)};
  const LinearSettings settings{params.eta, params.lambda, params.alpha};
  const data::MetaInfo info = dtrain.info();
  std::vector<GradPair> gradients(margins.size());
  for (std::uint64_t r = 0; r < num_boost_round; ++r) {
    loss.gradient_info_at(margins, info, gradients, r);
    reject_split_gradient(loss, r, gradients);
    coordinate_round(columns, settings, n_outputs, gradients, margins, linear);
    if (reporter.finish_round(r, {})) break;
  }
  model.linear = std::move(linear);
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace tervane::training
