// Virtual-ensemble margins built incrementally (one pass over the usable trees), their
// transformed predictions, and the uncertainty decompositions per objective kind.
#include "model/uncertainty.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "data/dmatrix.h"
#include "data/rows.h"
#include "error.h"
#include "model/model.h"
#include "model/predict.h"
#include "objective/distributional/dist.h"

namespace tervane::model {
namespace {

using objective::DistFamily;
using objective::ObjectiveTag;

enum class Kind : std::uint8_t { Regression, Binary, Multiclass, Distribution };

// Maps the objective's tag to a decomposition kind. A null objective, and the hinge, ranking and
// custom tags, fall out of the switch to the throw. Only regression, probabilistic classification
// and `dist:*` objectives get an uncertainty.
Kind kind_of(const ModelObjective& objective) {
  const objective::Objective* o = objective.objective();
  if (o != nullptr) {
    switch (o->tag()) {
      case ObjectiveTag::SquaredError:
      case ObjectiveTag::SquaredLogError:
      case ObjectiveTag::PseudoHuberError:
      case ObjectiveTag::AbsoluteError:
      case ObjectiveTag::QuantileError:
      case ObjectiveTag::ExpectileError:
      case ObjectiveTag::CountPoisson:
      case ObjectiveTag::RegGamma:
      case ObjectiveTag::RegTweedie:
      case ObjectiveTag::SurvivalCox:
      case ObjectiveTag::SurvivalAft:
        return Kind::Regression;
      case ObjectiveTag::RegLogistic:
      case ObjectiveTag::BinaryLogistic:
      case ObjectiveTag::BinaryLogitRaw:
        return Kind::Binary;
      case ObjectiveTag::MultiSoftmax:
      case ObjectiveTag::MultiSoftprob:
        return Kind::Multiclass;
      case ObjectiveTag::Distributional:
        return Kind::Distribution;
      case ObjectiveTag::BinaryHinge:
      case ObjectiveTag::RankPairwise:
      case ObjectiveTag::RankNdcg:
      case ObjectiveTag::RankMap:
      case ObjectiveTag::RankXendcg:
      case ObjectiveTag::Custom:
        break;
    }
  }
  throw TervaneError::incompatible_model(
      "objective", fmt::format("uncertainty is defined for regression, `dist:*`, and probabilistic classification "
                               "objectives, not `{}`",
                               objective.name()));
}

// Returns the product of `factors` as an element count. It fails when that product, or its size in
// floats, overflows 64 bits or exceeds the largest ptrdiff_t, since the buffers are indexed
// through ptrdiff_t offsets; `rows` and `count` only fill the message. E.g. factors {1000000, 3}
// give 3000000 cells of 12000000 bytes, well inside the limit.
std::uint64_t checked_cells(std::initializer_list<std::uint64_t> factors, std::uint64_t rows,
                            std::uint64_t count) {
  std::uint64_t n = 1;
  bool overflow = false;
  for (const std::uint64_t f : factors) overflow |= __builtin_mul_overflow(n, f, &n);
  std::uint64_t bytes;
  overflow |= __builtin_mul_overflow(n, sizeof(float), &bytes);
  if (overflow || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw TervaneError::invalid_data(
        "prediction size",
        fmt::format("{} virtual ensembles of {} rows do not fit in memory", count, rows));
  }
  return n;
}

// p log p, 0 for p that is not above 0.
double plogp(double p) { return p > 0.0 ? p * std::log(p) : 0.0; }

// The binary entropy; each term counts only when its argument is above 0.
double binary_entropy(double p) {
  // Measured in nats: p = 0.5 gives ln 2 ≈ 0.693. For p = 0 or 1 the result is 0, because the
  // zero-probability term is skipped rather than evaluated as 0 · log 0.
  double h = 0.0;
  if (p > 0.0) h -= p * std::log(p);
  if (1.0 - p > 0.0) h -= (1.0 - p) * std::log(1.0 - p);
  return h;
}

// A zero-filled rows × width table; rows × n_outputs has already been bounded by checked_cells,
// and width never exceeds n_outputs here.
Predictions<double> table(std::uint64_t rows, std::uint64_t width) {
  return {std::vector<double>(rows * width), rows, width};
}

// Member mean and variance of a distributional member from its margins.
Moments member_moments(DistFamily family, const float* m, std::uint64_t n_outputs) {
  // Missing outputs read as 0. The second parameter always passes through exp of the clamped
  // margin. The first does too for Gamma, Poisson and NegativeBinomial, while Normal and LogNormal
  // take their first margin as it is. With one output, the second parameter is 0.
  const double m0 = n_outputs >= 1 ? static_cast<double>(m[0]) : 0.0;
  const bool has_second = n_outputs >= 2;
  const double m1 = has_second ? static_cast<double>(m[1]) : 0.0;
  const auto l = [](double x) { return std::exp(objective::clamp_natural(x)); };
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal:
      return moments(family, m0, has_second ? l(m1) : 0.0);
    case DistFamily::Gamma:
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
      return moments(family, l(m0), has_second ? l(m1) : 0.0);
  }
  // Reached only for a family value outside the enumerators.
  panic("distribution family out of range");
}

}  // namespace

// Rejects model kinds whose round prefixes are not smaller models. It then cuts the usable rounds
// into `count` members and computes each member's raw margins and transformed outputs.
VirtualEnsembles BoostedModel::predict_virtual_ensembles(const data::DMatrix& data, std::uint64_t count) const {
  if (linear) {
    throw TervaneError::incompatible_model("model",
                                           "gblinear models have no boosting iterations to form virtual ensembles from");
  }
  if (ebm) {
    throw TervaneError::incompatible_model(
        "model", "an EBM's trees are ordered by bag, stage, and term, so its iteration prefixes are not the models of "
                 "fewer rounds");
  }
  if (boulevard) {
    throw TervaneError::incompatible_model(
        "model", "a Boulevard model's leaves carry its average over every round, so its iteration prefixes are not the "
                 "models of fewer rounds; its variance comes from `inference::BoulevardInference`");
  }
  if (count == 0) throw TervaneError::invalid_parameter("virtual_ensembles_count", "must be at least 1");
  const std::uint64_t per_round = trees_per_round();
  TERVANE_CHECK(per_round != 0, "zero trees per round");
  // Usable trees stop at best_iteration + 1 rounds. When that count overflows, or best_iteration
  // holds the maximum value, all trees stay usable.
  std::uint64_t usable = trees().size();
  if (best_iteration) {
    std::uint64_t best_trees;
    if (*best_iteration != std::numeric_limits<std::uint64_t>::max() &&
        !__builtin_mul_overflow(*best_iteration + 1, per_round, &best_trees)) {
      usable = std::min(usable, best_trees);
    }
  }
  // A trailing partial round is dropped by the integer division.
  const std::uint64_t rounds = usable / per_round;
  std::uint64_t twice;
  // Saturating 2·count keeps the check below from passing on wraparound. Every member needs more
  // than half of the rounds, so at least 2·count rounds are required.
  if (__builtin_mul_overflow(count, 2, &twice)) twice = std::numeric_limits<std::uint64_t>::max();
  if (twice > rounds) {
    throw TervaneError::incompatible_model(
        "virtual_ensembles_count",
        fmt::format("{} virtual ensembles need a model of at least {} iterations, this one has {}", count, twice, rounds));
  }
  check_feature_count(n_features, data.n_cols());
  const data::Rows rows = data::Rows::matrix(data);
  check_base_margin(rows, n_outputs);

  VirtualEnsembles out;
  const std::uint64_t spacing = rounds / twice;
  // Members end at equally spaced rounds, the last at `rounds`. E.g. rounds = 25 and count = 3
  // give twice = 6 and spacing = 4, so the members use 17, 21 and 25 rounds; rounds = 100 and
  // count = 5 give 60, 70, 80, 90 and 100.
  for (std::uint64_t i = 1; i <= count; ++i) out.member_rounds.push_back(rounds - spacing * count + i * spacing);
  out.rows = data.n_rows();
  out.n_outputs = n_outputs;
  // cells is one member's margin count. The second call is made for its check alone: all members'
  // margins together must fit.
  const std::uint64_t cells = checked_cells({out.rows, n_outputs}, out.rows, count);
  checked_cells({count, out.rows, n_outputs}, out.rows, count);
  if (!shrinkage) {
    out.margins = prefix_margins(rows, out.member_rounds);
  } else {
    const bool base_margin = data.base_margin().has_value();
    // With a base margin in the data, `running` starts at zero and holds only the tree sums. The
    // initial margins in `offset` are added to each copied snapshot only, so they are never
    // accumulated twice across members.
    std::vector<float> running =
        base_margin ? std::vector<float>(cells, 0.0f) : initial_margins(shrinkage->base_score, rows);
    const std::vector<float> offset = base_margin ? initial_margins(shrinkage->base_score, rows) : std::vector<float>{};
    out.margins.reserve(count * cells);
    std::uint64_t done = 0;
    for (const std::uint64_t c : out.member_rounds) {
      shrink_and_add(shrinkage->factors, rows, running, done, c);
      // Each shrink_and_add call adds only the rounds after `done` up to `c`, so the trees are
      // walked once across all members rather than once per member.
      done = c;
      const std::size_t at = out.margins.size();
      out.margins.insert(out.margins.end(), running.begin(), running.end());
      if (base_margin) {
        // common bounds the loop by the shorter of the two buffers.
        const std::size_t common = std::min(offset.size(), running.size());
        for (std::size_t i = 0; i < common; ++i) out.margins[at + i] = offset[i] + out.margins[at + i];
      }
    }
  }
  const Transform& t = transform();
  out.width = n_outputs;
  std::vector<float> member;
  // Each member's margins are copied out, so `out.margins` stays raw for predict_uncertainty.
  // apply returns the output width, and out.width keeps the last member's value. The min bounds
  // the copy to what the transformed buffer holds.
  for (std::uint64_t i = 0; i < count; ++i) {
    member.assign(out.margins.begin() + static_cast<std::ptrdiff_t>(i * cells),
                  out.margins.begin() + static_cast<std::ptrdiff_t>((i + 1) * cells));
    out.width = t.apply(member, n_outputs);
    out.predictions.insert(out.predictions.end(), member.begin(),
                           member.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(out.rows * out.width, member.size())));
  }
  return out;
}

Uncertainty BoostedModel::predict_uncertainty(const data::DMatrix& data, std::uint64_t count) const {
  // kind_of runs first, so an unsupported objective fails before any prediction work.
  const Kind kind = kind_of(objective());
  const VirtualEnsembles ve = predict_virtual_ensembles(data, count);
  const std::uint64_t rows = ve.rows, k_out = ve.n_outputs;
  const double members = static_cast<double>(count);
  const std::size_t cells = rows * k_out;
  Uncertainty u;
  switch (kind) {
    // Uses the transformed predictions. mean is the members' average and knowledge their
    // population variance (divided by count, not count − 1); data and total stay empty. Sums start
    // at −0.0, the additive identity, so a sum of −0.0 terms stays −0.0.
    case Kind::Regression: {
      const std::size_t n = rows * ve.width;
      u.mean = table(rows, ve.width);
      u.knowledge = table(rows, ve.width);
      for (std::size_t i = 0; i < n; ++i) {
        double sum = -0.0;
        for (std::uint64_t m = 0; m < count; ++m) sum += ve.predictions[m * n + i];
        const double mean = sum / members;
        double spread = -0.0;
        for (std::uint64_t m = 0; m < count; ++m) {
          const double d = ve.predictions[m * n + i] - mean;
          spread += d * d;
        }
        u.mean.values[i] = mean;
        u.knowledge.values[i] = spread / members;
      }
      return u;
    }
    // Works on raw margins, turned into probabilities by the sigmoid per cell. data is the mean
    // member entropy, total the entropy of the mean probability, and knowledge their difference.
    // E.g. two members with p = 0 and p = 1 give data 0, mean 0.5 and total ln 2 ≈ 0.693, so all
    // of it is knowledge.
    case Kind::Binary: {
      u.mean = table(rows, k_out);
      u.knowledge = table(rows, k_out);
      u.data = table(rows, k_out);
      u.total = table(rows, k_out);
      for (std::size_t i = 0; i < cells; ++i) {
        double sum = -0.0, entropy = -0.0;
        for (std::uint64_t m = 0; m < count; ++m) {
          const double p = 1.0 / (std::exp(-static_cast<double>(ve.margins[m * cells + i])) + 1.0);
          sum += p;
          entropy += binary_entropy(p);
        }
        const double mean = sum / members;
        const double data_part = entropy / members;
        const double total = binary_entropy(mean);
        u.mean.values[i] = mean;
        u.data->values[i] = data_part;
        u.total->values[i] = total;
        u.knowledge.values[i] = total - data_part;
      }
      return u;
    }
    // Works per row. Each member's softmax subtracts the largest non-NaN margin before exp; row[c]
    // == row[c] is false only for NaN. The probabilities are averaged into a per-class mean, and
    // member entropies are summed. Knowledge, data and total have one column per row.
    case Kind::Multiclass: {
      u.mean = table(rows, k_out);
      u.knowledge = table(rows, 1);
      u.data = table(rows, 1);
      u.total = table(rows, 1);
      std::vector<double> q(k_out);
      for (std::uint64_t r = 0; r < rows; ++r) {
        double* mean = u.mean.values.data() + r * k_out;
        std::fill_n(mean, k_out, -0.0);
        double entropies = -0.0;
        for (std::uint64_t m = 0; m < count; ++m) {
          const float* row = ve.margins.data() + m * cells + r * k_out;
          double z = -std::numeric_limits<double>::infinity();
          for (std::uint64_t c = 0; c < k_out; ++c) {
            if (row[c] == row[c]) z = std::max(z, static_cast<double>(row[c]));
          }
          double s = -0.0;
          for (std::uint64_t c = 0; c < k_out; ++c) {
            q[c] = std::exp(static_cast<double>(row[c]) - z);
            s += q[c];
          }
          double h = -0.0;
          for (std::uint64_t c = 0; c < k_out; ++c) {
            const double p = q[c] / s;
            mean[c] += p;
            h -= plogp(p);
          }
          entropies += h;
        }
        // total is the entropy of the averaged class probabilities; knowledge is total minus the
        // mean member entropy.
        double total = -0.0;
        for (std::uint64_t c = 0; c < k_out; ++c) {
          mean[c] /= members;
          total -= plogp(mean[c]);
        }
        const double data_part = entropies / members;
        u.total->values[r] = total;
        u.data->values[r] = data_part;
        u.knowledge.values[r] = total - data_part;
      }
      return u;
    }
    // Works per row, by the law of total variance: knowledge is the variance of the member means,
    // data the mean of the member variances, and total their sum. E.g. members with means 1 and 3
    // and variances 0.5 and 1.5 give mean 2, knowledge 1, data 1 and total 2.
    case Kind::Distribution: {
      const DistFamily family = objective().objective()->get_if<objective::DistParams>()->family;
      u.mean = table(rows, 1);
      u.knowledge = table(rows, 1);
      u.data = table(rows, 1);
      u.total = table(rows, 1);
      std::vector<Moments> member(count);
      for (std::uint64_t r = 0; r < rows; ++r) {
        double sum = -0.0, variance = -0.0;
        for (std::uint64_t m = 0; m < count; ++m) {
          member[m] = member_moments(family, ve.margins.data() + m * cells + r * k_out, k_out);
          sum += member[m].mean;
          variance += member[m].variance;
        }
        const double mean = sum / members;
        double spread = -0.0;
        for (std::uint64_t m = 0; m < count; ++m) {
          const double d = member[m].mean - mean;
          spread += d * d;
        }
        const double knowledge = spread / members;
        const double data_part = variance / members;
        u.mean.values[r] = mean;
        u.knowledge.values[r] = knowledge;
        u.data->values[r] = data_part;
        u.total->values[r] = knowledge + data_part;
      }
      return u;
    }
  }
  panic("uncertainty kind out of range");
}

// Takes first and second as a Dist holds them. For Normal and LogNormal they are a location and a
// scale, whose square is the variance or the log-variance. Otherwise first is the mean and second
// sets the extra variance; Poisson ignores it.
Moments moments(DistFamily family, double first, double second) {
  switch (family) {
    case DistFamily::Normal:
      return {first, second * second};
    case DistFamily::LogNormal: {
      const double s2 = second * second;
      // LogNormal has mean exp(μ + σ²/2) and variance (e^{σ²} − 1)·e^{2μ+σ²}; expm1 keeps
      // precision for small σ. μ = 0 and σ = 1 give 1.6487 and 4.6708.
      return {std::exp(first + second * (second * 0.5)), std::expm1(s2) * std::exp(2.0 * first + s2)};
    }
    case DistFamily::Gamma:
      // Gamma variance is mean²/second, so second acts as the shape: mean 2 and second 4 give
      // variance 1.
      return {first, first * first / second};
    case DistFamily::Poisson:
      return {first, first};
    case DistFamily::NegativeBinomial:
      // NegativeBinomial variance is mean + mean²/second: mean 2 and second 4 give 3.
      return {first, first + first * first / second};
  }
  panic("distribution family out of range");
}

}  // namespace tervane::model
