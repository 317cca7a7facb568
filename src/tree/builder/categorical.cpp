#include "tree/builder/categorical.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>

namespace tervane::tree::builder {
namespace {

// The choice of one pass: the first finite gain above 0, then only strictly greater gains.
struct PassChoice {
  std::optional<CategoricalProposal> chosen;

  bool accepts(float gain) const {
    if (!std::isfinite(gain)) return false;
    return chosen ? gain > chosen->gain : gain > 0.0f;
  }
};

// Scores (complement | set) and subtracts the set's penalty; nothing when inadmissible.
std::optional<ScoredSplit> score(const SplitScorer& scorer, const GradStats& complement,
                                 const GradStats& set_side, const CategoricalPenalty* penalty,
                                 std::uint32_t feature, std::span<const std::uint32_t> codes) {
  auto scored = scorer.loss_chg(complement.grad, complement.hess, set_side.grad, set_side.hess);
  if (scored && penalty != nullptr) {
    scored->gain -= static_cast<float>(penalty->categorical_penalty(feature, codes));
  }
  return scored;
}

// Keys and order of one sorted sweep, kept per thread.
struct SweepScratch {
  std::vector<float> keys;
  std::vector<std::uint64_t> order;
};

thread_local SweepScratch SWEEP_SCRATCH;

std::optional<CategoricalProposal> one_hot(std::span<const CategoryEntry> entries,
                                           const SplitScorer& scorer, std::uint32_t feature,
                                           const CategoricalPenalty* penalty, const GradStats& node) {
  GradStats present;
  for (const CategoryEntry& e : entries) present += e.stats;
  const GradStats missing = node - present;
  PassChoice pass;
  for (const CategoryEntry& e : entries) {
    const std::uint32_t code[1] = {e.code};
    for (const bool with_missing : {false, true}) {
      const GradStats set_side = with_missing ? e.stats + missing : e.stats;
      const GradStats complement = node - set_side;
      const auto s = score(scorer, complement, set_side, penalty, feature, code);
      if (!s || !pass.accepts(s->gain)) continue;
      pass.chosen = CategoricalProposal{complement,     set_side,        with_missing,
                                        s->gain,        s->left_weight,  s->right_weight,
                                        {e.code}};
    }
  }
  return std::move(pass.chosen);
}

CategoricalProposals sorted(std::span<const CategoryEntry> entries, const SplitScorer& scorer,
                            std::uint32_t feature, const CategoricalPenalty* penalty,
                            const GradStats& node) {
  const SplitConstants& c = scorer.constants;
  const std::size_t m = entries.size();
  SweepScratch& scratch = SWEEP_SCRATCH;
  std::vector<float>& keys = scratch.keys;
  keys.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const GradStats& s = entries[i].stats;
    keys[i] = (s.hess <= 0.0 || s.hess < c.min_child_weight)
                  ? 0.0f
                  : static_cast<float>(raw_weight(c, s.grad, s.hess));
  }
  const std::size_t len = std::min(m, kSweepLength);
  std::vector<std::uint64_t>& order = scratch.order;
  key_order(keys, len - 1, order);
  // The set's codes after k steps: pass A's k lowest keys in key order; pass B's every
  // category but the k highest keys, in entry order, which the middle of `order` lacks.
  const auto set_codes = [&](bool pass_b, std::size_t k) {
    std::vector<std::uint32_t> codes;
    if (!pass_b) {
      codes.reserve(k);
      for (std::size_t i = 0; i < k; ++i) codes.push_back(entries[order[i]].code);
      return codes;
    }
    std::array<std::uint64_t, kSweepLength> highest;
    std::copy(order.end() - static_cast<std::ptrdiff_t>(k), order.end(), highest.begin());
    std::sort(highest.begin(), highest.begin() + static_cast<std::ptrdiff_t>(k));
    codes.reserve(m - k);
    std::size_t from = 0;
    for (std::size_t t = 0; t <= k; ++t) {
      const std::size_t to = t < k ? highest[t] : m;
      for (std::size_t i = from; i < to; ++i) codes.push_back(entries[i].code);
      from = to + 1;
    }
    return codes;
  };

  // Pass A (missing_with_set false): the k lowest keys form the set. Pass B: the k highest
  // keys form the complement and the set keeps the missing rows.
  CategoricalProposals out;
  for (const bool pass_b : {false, true}) {
    PassChoice pass;
    std::size_t chosen_k = 0;
    GradStats grown;
    for (std::size_t k = 1; k < len; ++k) {
      grown += entries[order[pass_b ? m - k : k - 1]].stats;
      const GradStats set_side = pass_b ? node - grown : grown;
      const GradStats complement = pass_b ? grown : node - grown;
      auto s = scorer.loss_chg(complement.grad, complement.hess, set_side.grad, set_side.hess);
      if (!s) continue;
      std::vector<std::uint32_t> codes;
      if (penalty != nullptr) {
        codes = set_codes(pass_b, k);
        s->gain -= static_cast<float>(penalty->categorical_penalty(feature, codes));
      }
      if (!pass.accepts(s->gain)) continue;
      chosen_k = k;
      pass.chosen = CategoricalProposal{complement,     set_side,        pass_b,
                                        s->gain,        s->left_weight,  s->right_weight,
                                        std::move(codes)};
    }
    if (!pass.chosen) continue;
    if (penalty == nullptr) pass.chosen->codes = set_codes(pass_b, chosen_k);
    out[pass_b ? 1 : 0] = std::move(pass.chosen);
  }
  return out;
}

}  // namespace

void key_order(std::span<const float> keys, std::size_t reach, std::vector<std::uint64_t>& order) {
  order.resize(keys.size());
  // Each key becomes an unsigned integer of the same order (both zeros alike, every NaN the
  // largest) above its input position: the packed values are distinct, so selecting and
  // sorting the ends gives exactly the ends of the stable order.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const float k = keys[i] == 0.0f ? 0.0f : keys[i];
    std::uint32_t bits = std::bit_cast<std::uint32_t>(k);
    bits = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    if (std::isnan(k)) bits = 0xFFFFFFFFu;
    order[i] = (static_cast<std::uint64_t>(bits) << 32) | i;
  }
  const auto low_end = order.begin() + static_cast<std::ptrdiff_t>(std::min(reach, order.size()));
  if (order.size() <= 2 * reach) {
    std::sort(order.begin(), order.end());
  } else {
    const auto high_start = order.end() - static_cast<std::ptrdiff_t>(reach);
    std::nth_element(order.begin(), low_end, order.end());
    std::nth_element(low_end, high_start, order.end());
    std::sort(order.begin(), low_end);
    std::sort(high_start, order.end());
  }
  for (std::uint64_t& o : order) o &= 0xFFFFFFFFu;
}

bool offer_categorical(BestSplit& best, std::uint32_t feature, CategoricalProposal proposal) {
  if (!best.loses_to(proposal.gain, feature)) return false;
  if (!std::is_sorted(proposal.codes.begin(), proposal.codes.end())) {
    std::sort(proposal.codes.begin(), proposal.codes.end());
  }
  best.replace(condition::Categories{std::move(proposal.codes)}, proposal.gain,
               proposal.set_side, proposal.complement, proposal.set_weight,
               proposal.complement_weight, feature, proposal.missing_with_set, true);
  return true;
}

CategoricalProposals propose_categorical(std::span<const CategoryEntry> entries,
                                         const SplitScorer& scorer, std::uint32_t feature,
                                         const CategoricalPenalty* penalty, double node_grad,
                                         double node_hess) {
  const GradStats node(node_grad, node_hess);
  if (entries.size() < kOneHotLimit) {
    return CategoricalProposals{one_hot(entries, scorer, feature, penalty, node), std::nullopt};
  }
  return sorted(entries, scorer, feature, penalty, node);
}

void offer_categorical(BestSplit& best, std::uint32_t feature, CategoricalProposals proposals) {
  for (std::optional<CategoricalProposal>& p : proposals) {
    if (p) offer_categorical(best, feature, std::move(*p));
  }
}

void sweep_categorical(BestSplit& best, std::span<const CategoryEntry> entries,
                       const SplitScorer& scorer, std::uint32_t feature,
                       const CategoricalPenalty* penalty, double node_grad, double node_hess) {
  offer_categorical(best, feature,
                    propose_categorical(entries, scorer, feature, penalty, node_grad, node_hess));
}

}  // namespace tervane::tree::builder
