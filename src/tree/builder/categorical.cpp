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

// The stable ascending order of the keys, NaN keys after every number: each key becomes an
// unsigned integer of the same order (both zeros alike, every NaN the largest) above its
// input position, so that one plain sort of the pairs gives the stable order.
void key_order(std::span<const float> keys, std::vector<std::uint64_t>& order) {
  order.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const float k = keys[i] == 0.0f ? 0.0f : keys[i];
    std::uint32_t bits = std::bit_cast<std::uint32_t>(k);
    bits = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    if (std::isnan(k)) bits = 0xFFFFFFFFu;
    order[i] = (static_cast<std::uint64_t>(bits) << 32) | i;
  }
  std::sort(order.begin(), order.end());
  for (std::uint64_t& o : order) o &= 0xFFFFFFFFu;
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
  std::vector<std::uint64_t>& order = scratch.order;
  key_order(keys, order);
  // The codes of the `count` lowest keys, in key order.
  const auto lowest_codes = [&](std::size_t count) {
    std::vector<std::uint32_t> codes;
    codes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) codes.push_back(entries[order[i]].code);
    return codes;
  };
  const std::size_t len = std::min(m, kSweepLength);

  // Pass A (missing_with_set false): the k lowest keys form the set. Pass B: the k highest
  // keys form the complement and the set keeps the missing rows.
  CategoricalProposals out;
  for (const bool pass_b : {false, true}) {
    PassChoice pass;
    std::size_t chosen_size = 0;
    GradStats grown;
    for (std::size_t k = 1; k < len; ++k) {
      grown += entries[order[pass_b ? m - k : k - 1]].stats;
      const GradStats set_side = pass_b ? node - grown : grown;
      const GradStats complement = pass_b ? grown : node - grown;
      const std::size_t set_size = pass_b ? m - k : k;
      auto s = scorer.loss_chg(complement.grad, complement.hess, set_side.grad, set_side.hess);
      if (!s) continue;
      std::vector<std::uint32_t> codes;
      if (penalty != nullptr) {
        codes = lowest_codes(set_size);
        s->gain -= static_cast<float>(penalty->categorical_penalty(feature, codes));
      }
      if (!pass.accepts(s->gain)) continue;
      chosen_size = set_size;
      pass.chosen = CategoricalProposal{complement,     set_side,        pass_b,
                                        s->gain,        s->left_weight,  s->right_weight,
                                        std::move(codes)};
    }
    if (!pass.chosen) continue;
    if (penalty == nullptr) pass.chosen->codes = lowest_codes(chosen_size);
    out[pass_b ? 1 : 0] = std::move(pass.chosen);
  }
  return out;
}

}  // namespace

bool offer_categorical(BestSplit& best, std::uint32_t feature, CategoricalProposal proposal) {
  if (!best.loses_to(proposal.gain, feature)) return false;
  std::sort(proposal.codes.begin(), proposal.codes.end());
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
