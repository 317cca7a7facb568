/*
 * Turns a shrinkage record, one coefficient per round and one intercept per output, into per-tree
 * weights and scaled intercepts. It also checks a record against its model and tests whether given
 * weights and intercepts are exactly what the record implies. A tree's weight is the product of
 * the coefficients of all later rounds, and each intercept is scaled by the product of every
 * coefficient used.
 */
#include "model/shrinkage.h"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "error.h"
#include "panic.h"
#include "text/number_text.h"

namespace tervane::model {

ShrinkageScaling Shrinkage::scaling(std::uint64_t rounds, std::uint64_t trees_per_round) const {
  TERVANE_CHECK(trees_per_round != 0, "shrinkage scaling with zero trees per round");
  TERVANE_CHECK(rounds <= factors.size(), "shrinkage scaling beyond the recorded rounds");
  std::uint64_t n;
  // Each loop bound below stays at most n, so this one check covers the index arithmetic.
  TERVANE_CHECK(!__builtin_mul_overflow(rounds, trees_per_round, &n), "shrinkage weights overflow");
  ShrinkageScaling out;
  out.weights.assign(n, 0.0f);
  // m runs back from the last round, so round r gets the product of the factors after r. For
  // factors {1, 0.5, 0.8} and 2 trees per round, trees 4-5 get 1, trees 2-3 get 0.8 and trees 0-1
  // get 0.4, and m ends at 0.4.
  double m = 1.0;
  for (std::uint64_t r = rounds; r-- > 0;) {
    const float w = static_cast<float>(m);
    for (std::uint64_t t = r * trees_per_round; t < (r + 1) * trees_per_round; ++t) out.weights[t] = w;
    m *= factors[r];
  }
  out.intercepts.reserve(base_score.size());
  // The intercepts are scaled by the product over all the given rounds; with rounds 0 they are the
  // base score unchanged.
  for (float b : base_score) out.intercepts.push_back(static_cast<float>(static_cast<double>(b) * m));
  return out;
}

void Shrinkage::validate(std::uint64_t rounds, std::uint64_t n_outputs) const {
  if (factors.size() != rounds) {
    throw TervaneError::model_format(fmt::format(
        "the shrinkage record holds {} coefficients for {} iterations", factors.size(), rounds));
  }
  // The first coefficient must be exactly 1; NaN fails isfinite, and anything outside (0, 1] is
  // refused.
  bool ok = factors.empty() || factors.front() == 1.0;
  for (double f : factors) ok = ok && std::isfinite(f) && f > 0.0 && f <= 1.0;
  if (!ok) {
    throw TervaneError::model_format("shrinkage coefficients must be in (0, 1], the first one 1");
  }
  // A count mismatch fails even when every present intercept is finite.
  bool finite = base_score.size() == n_outputs;
  for (float b : base_score) finite = finite && std::isfinite(b);
  if (!finite) {
    throw TervaneError::model_format(fmt::format(
        "the shrinkage record must hold one finite intercept per output ({} outputs, got {})",
        n_outputs, text::describe_f32_list(base_score)));
  }
}

bool Shrinkage::matches(std::span<const float> weights, std::span<const float> intercepts,
                        std::uint64_t trees_per_round) const {
  // Scales over every recorded round; trees_per_round must not be 0, or scaling fails its check.
  const ShrinkageScaling s = scaling(factors.size(), trees_per_round);
  // Empty weights stand for every tree weighted 1.0 and are compared as such.
  if (!weights.empty() && weights.size() != s.weights.size()) return false;
  for (std::size_t i = 0; i < s.weights.size(); ++i) {
    const float expected = weights.empty() ? 1.0f : weights[i];
    // The comparison is bitwise, so the values must be the very same floats and -0.0 differs from
    // 0.0.
    if (std::bit_cast<std::uint32_t>(s.weights[i]) != std::bit_cast<std::uint32_t>(expected)) {
      return false;
    }
  }
  if (intercepts.size() != s.intercepts.size()) return false;
  for (std::size_t i = 0; i < intercepts.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(s.intercepts[i]) != std::bit_cast<std::uint32_t>(intercepts[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace tervane::model
