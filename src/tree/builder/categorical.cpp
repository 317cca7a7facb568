#include "tree/builder/categorical.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "panic.h"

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

// A key as an unsigned integer of the same order (both zeros alike, every NaN the largest)
// above its position: distinct for distinct positions, so the smallest values are exactly
// the ends of the stable order.
std::uint64_t packed_key(float key, std::size_t position) {
  // Selects rather than branches: zeros and numbers mix unpredictably in a node's keys.
  std::uint32_t bits = std::bit_cast<std::uint32_t>(key);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  bits = magnitude == 0 ? 0 : bits;
  const std::uint32_t flip = static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
  bits ^= flip | 0x80000000u;
  bits = magnitude > 0x7F800000u ? 0xFFFFFFFFu : bits;
  return (static_cast<std::uint64_t>(bits) << 32) | position;
}

// The `reach` (at least 1) smallest of value(0 .. n-1), distinct, ascending, into `kept`. A value enters a
// buffer of twice that size only below the reach-th smallest held at the last compaction, so
// in most orders each value costs one compare; a falling sequence costs a selection over the
// buffer every `reach` values.
template <class ValueAt>
void keep_smallest(std::size_t n, std::size_t reach, const ValueAt& value, std::vector<std::uint64_t>& kept) {
  kept.resize(2 * reach);
  const auto at = [&](std::size_t k) { return kept.begin() + static_cast<std::ptrdiff_t>(k); };
  std::size_t held = 0;
  std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = value(i);
    if (v >= bound) continue;
    kept[held++] = v;
    if (held == kept.size()) {
      std::nth_element(at(0), at(reach - 1), at(held));
      held = reach;
      bound = kept[reach - 1];
    }
  }
  if (held > reach) std::nth_element(at(0), at(reach), at(held));
  held = std::min(held, reach);
  std::sort(at(0), at(held));
  kept.resize(held);
}

// Keys and ends of one sorted sweep, kept per thread.
struct SweepScratch {
  std::vector<float> keys;
  std::vector<std::uint64_t> selected;
  SweepEnds ends;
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
    const float weight = static_cast<float>(raw_weight(c, s.grad, s.hess));
    keys[i] = (s.hess <= 0.0 || s.hess < c.min_child_weight) ? 0.0f : weight;
  }
  const std::size_t len = std::min(m, kSweepLength);
  SweepEnds& ends = scratch.ends;
  sweep_ends(keys, len - 1, ends);
  // The set's codes after k steps: pass A's k lowest keys in key order; pass B's every
  // category but the k highest keys, in entry order.
  const auto set_codes = [&](bool pass_b, std::size_t k) {
    std::vector<std::uint32_t> codes;
    if (!pass_b) {
      codes.reserve(k);
      for (std::size_t i = 0; i < k; ++i) codes.push_back(entries[ends.lowest[i]].code);
      return codes;
    }
    std::array<std::uint32_t, kSweepLength> highest;
    std::copy_n(ends.highest.begin(), k, highest.begin());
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
      grown += entries[pass_b ? ends.highest[k - 1] : ends.lowest[k - 1]].stats;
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

void sweep_ends(std::span<const float> keys, std::size_t reach, SweepEnds& ends) {
  TERVANE_CHECK(keys.size() < 0xFFFFFFFFu, "more categories than positions in 32 bits");
  const std::size_t n = keys.size();
  std::vector<std::uint64_t>& buffer = SWEEP_SCRATCH.selected;
  ends.lowest.clear();
  ends.highest.clear();
  if (reach == 0) return;
  // The low end runs forward and the high end backward, so runs of equal keys, such as
  // the empty categories' zeros, arrive in the order their end keeps them.
  keep_smallest(n, reach, [&](std::size_t i) { return packed_key(keys[i], i); }, buffer);
  ends.lowest.resize(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    ends.lowest[i] = static_cast<std::uint32_t>(buffer[i]);
  }
  keep_smallest(n, reach, [&](std::size_t j) { return ~packed_key(keys[n - 1 - j], n - 1 - j); },
                buffer);
  ends.highest.resize(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    ends.highest[i] = static_cast<std::uint32_t>(~buffer[i]);
  }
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
