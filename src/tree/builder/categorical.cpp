#include "tree/builder/categorical.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "data/category_code.h"
#include "panic.h"
#include "simd/f64_lanes.h"

namespace tervane::tree::builder {
namespace {

// A feature's categories by position: the caller's entries, or one feature's histogram bins
// with the codes of their cut values.
struct EntryCells {
  std::span<const CategoryEntry> entries;

  std::size_t size() const { return entries.size(); }
  const GradStats& stats(std::size_t i) const { return entries[i].stats; }
  std::uint32_t code(std::size_t i) const { return entries[i].code; }
};

struct BinCells {
  std::span<const GradStats> bins;
  std::span<const float> cut_values;

  std::size_t size() const { return bins.size(); }
  const GradStats& stats(std::size_t i) const { return bins[i]; }
  std::uint32_t code(std::size_t i) const { return data::category_code(cut_values[i]); }
};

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

typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef float F4 __attribute__((vector_size(16)));

// Four keys as signed integers of the same order: both zeros alike, every NaN the largest.
// Masks rather than branches: zeros and numbers mix unpredictably in a node's keys.
I4 four_ranks(F4 keys) {
  I4 raw;
  std::memcpy(&raw, &keys, sizeof raw);
  const I4 magnitude = raw & 0x7FFFFFFF;
  const I4 bits = raw & (magnitude != 0);
  const I4 rank = bits ^ ((bits >> 31) & 0x7FFFFFFF);  // negative numbers count down
  return magnitude > 0x7F800000 ? I4{} + 0x7FFFFFFF : rank;
}

// The rank of every cell's key into `ranks`, four at a time (so up to three past the cells):
// lane by lane the operations of raw_weight (soft threshold, L2, step limit) and its f32
// rounding, and 0 below the hessian floor.
template <class Cells>
void fill_ranks(const Cells& cells, const SplitConstants& c, std::int32_t* ranks) {
  using namespace simd::lanes;
  const F64x4 alpha = splat(c.alpha);
  const F64x4 lambda = splat(c.lambda);
  const F64x4 step = splat(c.max_delta_step);
  const F64x4 floor = splat(c.min_child_weight);
  const I64x4 sign = splat_i(std::numeric_limits<std::int64_t>::min());
  const F64x4 unsigned_step = from_bits(bits_of(step) & (sign ^ splat_i(-1)));
  const bool limited = c.max_delta_step != 0.0;
  const std::size_t n = cells.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const std::size_t last = n - 1;  // repeated past the end
    const GradStats& s0 = cells.stats(i);
    const GradStats& s1 = cells.stats(std::min(i + 1, last));
    const GradStats& s2 = cells.stats(std::min(i + 2, last));
    const GradStats& s3 = cells.stats(std::min(i + 3, last));
    const F64x4 g{s0.grad, s1.grad, s2.grad, s3.grad};
    const F64x4 h{s0.hess, s1.hess, s2.hess, s3.hess};
    const F64x4 t = select(g > alpha, g - alpha, select(g < -alpha, g + alpha, splat(0.0)));
    F64x4 w = -t / (h + lambda);
    if (limited) {
      const F64x4 limit = from_bits(bits_of(unsigned_step) | (bits_of(w) & sign));  // copysign
      w = select(abs4(w) > step, limit, w);
    }
    w = select((h <= splat(0.0)) | (h < floor), splat(0.0), w);
    const I4 r = four_ranks(F4{static_cast<float>(w[0]), static_cast<float>(w[1]),
                               static_cast<float>(w[2]), static_cast<float>(w[3])});
    std::memcpy(ranks + i, &r, sizeof r);
  }
}

// The `reach` (at least 1) smallest (rank, step) pairs of rank_at(0 .. n-1), ascending, as
// rank-over-step integers into `kept`. After a first `2 * reach` a pair enters that buffer
// only when its rank is below the reach-th smallest held at the last compaction (an equal
// rank comes at a later step, so after it): in most orders each rank costs a compare, four
// at a time; a falling sequence costs a selection over the buffer every `reach` steps.
// `four_at(j)` gives rank_at(j .. j+3) in any lane order.
template <class RankAt, class FourAt>
void keep_lowest(std::size_t n, std::size_t reach, const RankAt& rank_at, const FourAt& four_at,
                 std::vector<std::uint64_t>& kept) {
  const std::size_t capacity = 2 * reach;
  kept.resize(capacity);
  std::uint64_t* const buffer = kept.data();
  std::size_t held = 0;
  std::int32_t bound = 0;
  const auto push = [&](std::size_t j) {
    const auto biased = static_cast<std::uint32_t>(rank_at(j)) ^ 0x80000000u;
    buffer[held++] = (static_cast<std::uint64_t>(biased) << 32) | j;
    if (held < capacity) return;
    std::nth_element(buffer, buffer + reach - 1, buffer + held);
    held = reach;
    bound = static_cast<std::int32_t>(static_cast<std::uint32_t>(buffer[reach - 1] >> 32) ^ 0x80000000u);
  };
  std::size_t j = 0;
  for (; j < std::min(n, capacity); ++j) push(j);
  for (; j + 4 <= n; j += 4) {
    const I4 below = four_at(j) < bound;
    std::uint64_t any[2];
    std::memcpy(any, &below, sizeof any);
    if ((any[0] | any[1]) == 0) continue;
    for (std::size_t k = j; k < j + 4; ++k) {
      if (rank_at(k) < bound) push(k);
    }
  }
  for (; j < n; ++j) {
    if (rank_at(j) < bound) push(j);
  }
  if (held > reach) std::nth_element(buffer, buffer + reach, buffer + held);
  held = std::min(held, reach);
  std::sort(buffer, buffer + held);
  kept.resize(held);
}

// Ranks and ends of one sorted sweep, kept per thread.
struct SweepScratch {
  std::vector<std::int32_t> ranks;
  std::vector<std::uint64_t> kept;
  SweepEnds ends;
};

thread_local SweepScratch SWEEP_SCRATCH;

// sweep_ends over the ranks of n keys.
void ends_of(std::span<const std::int32_t> ranks, std::size_t reach, SweepEnds& ends) {
  TERVANE_CHECK(ranks.size() < 0xFFFFFFFFu, "more categories than positions in 32 bits");
  ends.lowest.clear();
  ends.highest.clear();
  if (reach == 0) return;
  const std::size_t n = ranks.size();
  const std::int32_t* const rank = ranks.data();
  const auto four = [rank](std::size_t p) {
    I4 r;
    std::memcpy(&r, rank + p, sizeof r);
    return r;
  };
  std::vector<std::uint64_t>& kept = SWEEP_SCRATCH.kept;
  // The low end runs forward and the high end backward (on reversed ranks), so runs of equal
  // keys, such as the empty categories' zeros, arrive in the order their end keeps them.
  keep_lowest(n, reach, [rank](std::size_t j) { return rank[j]; }, four, kept);
  for (const std::uint64_t v : kept) ends.lowest.push_back(static_cast<std::uint32_t>(v));
  keep_lowest(
      n, reach, [rank, n](std::size_t j) { return ~rank[n - 1 - j]; },
      [four, n](std::size_t j) { return ~four(n - 4 - j); }, kept);
  for (const std::uint64_t v : kept) {
    ends.highest.push_back(static_cast<std::uint32_t>(n - 1 - (v & 0xFFFFFFFFu)));
  }
}

template <class Cells>
std::optional<CategoricalProposal> one_hot(const Cells& cells, const SplitScorer& scorer,
                                           std::uint32_t feature, const CategoricalPenalty* penalty,
                                           const GradStats& node) {
  GradStats present;
  for (std::size_t i = 0; i < cells.size(); ++i) present += cells.stats(i);
  const GradStats missing = node - present;
  PassChoice pass;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint32_t code[1] = {cells.code(i)};
    for (const bool with_missing : {false, true}) {
      const GradStats set_side = with_missing ? cells.stats(i) + missing : cells.stats(i);
      const GradStats complement = node - set_side;
      const auto s = score(scorer, complement, set_side, penalty, feature, code);
      if (!s || !pass.accepts(s->gain)) continue;
      pass.chosen = CategoricalProposal{complement,     set_side,        with_missing,
                                        s->gain,        s->left_weight,  s->right_weight,
                                        {code[0]}};
    }
  }
  return std::move(pass.chosen);
}

// The set's codes after k steps of a pass: pass A's k lowest keys in key order; pass B's
// every category but the k highest keys, in position order.
template <class Cells>
std::vector<std::uint32_t> set_codes(const Cells& cells, const SweepEnds& ends, bool pass_b,
                                     std::size_t k) {
  std::vector<std::uint32_t> codes;
  if (!pass_b) {
    codes.reserve(k);
    for (std::size_t i = 0; i < k; ++i) codes.push_back(cells.code(ends.lowest[i]));
    return codes;
  }
  std::array<std::uint32_t, kSweepLength> highest;
  std::copy_n(ends.highest.begin(), k, highest.begin());
  std::sort(highest.begin(), highest.begin() + static_cast<std::ptrdiff_t>(k));
  const std::size_t m = cells.size();
  codes.resize(m - k);
  std::uint32_t* out = codes.data();
  std::size_t from = 0;
  for (std::size_t t = 0; t <= k; ++t) {
    const std::size_t to = t < k ? highest[t] : m;
    for (std::size_t i = from; i < to; ++i) *out++ = cells.code(i);
    from = to + 1;
  }
  return codes;
}

template <class Cells>
CategoricalProposals sorted(const Cells& cells, const SplitScorer& scorer, std::uint32_t feature,
                            const CategoricalPenalty* penalty, const GradStats& node) {
  const std::size_t m = cells.size();
  SweepScratch& scratch = SWEEP_SCRATCH;
  scratch.ranks.resize(m + 3);
  fill_ranks(cells, scorer.constants, scratch.ranks.data());
  const std::size_t len = std::min(m, kSweepLength);
  SweepEnds& ends = scratch.ends;
  ends_of(std::span<const std::int32_t>(scratch.ranks).first(m), len - 1, ends);

  // Pass A (missing_with_set false): the k lowest keys form the set. Pass B: the k highest
  // keys form the complement and the set keeps the missing rows.
  CategoricalProposals out;
  for (const bool pass_b : {false, true}) {
    PassChoice pass;
    std::size_t chosen_k = 0;
    GradStats grown;
    for (std::size_t k = 1; k < len; ++k) {
      grown += cells.stats(pass_b ? ends.highest[k - 1] : ends.lowest[k - 1]);
      const GradStats set_side = pass_b ? node - grown : grown;
      const GradStats complement = pass_b ? grown : node - grown;
      auto s = scorer.loss_chg(complement.grad, complement.hess, set_side.grad, set_side.hess);
      if (!s) continue;
      std::vector<std::uint32_t> codes;
      if (penalty != nullptr) {
        codes = set_codes(cells, ends, pass_b, k);
        s->gain -= static_cast<float>(penalty->categorical_penalty(feature, codes));
      }
      if (!pass.accepts(s->gain)) continue;
      chosen_k = k;
      pass.chosen = CategoricalProposal{complement,     set_side,        pass_b,
                                        s->gain,        s->left_weight,  s->right_weight,
                                        std::move(codes)};
    }
    if (!pass.chosen) continue;
    if (penalty == nullptr) pass.chosen->codes = set_codes(cells, ends, pass_b, chosen_k);
    out[pass_b ? 1 : 0] = std::move(pass.chosen);
  }
  return out;
}

template <class Cells>
CategoricalProposals propose(const Cells& cells, const SplitScorer& scorer, std::uint32_t feature,
                             const CategoricalPenalty* penalty, double node_grad,
                             double node_hess) {
  const GradStats node(node_grad, node_hess);
  if (cells.size() < kOneHotLimit) {
    return CategoricalProposals{one_hot(cells, scorer, feature, penalty, node), std::nullopt};
  }
  return sorted(cells, scorer, feature, penalty, node);
}

}  // namespace

void sweep_ends(std::span<const float> keys, std::size_t reach, SweepEnds& ends) {
  const std::size_t n = keys.size();
  std::vector<std::int32_t>& ranks = SWEEP_SCRATCH.ranks;
  ranks.resize(n + 3);
  for (std::size_t i = 0; i < n; i += 4) {
    F4 four{};
    std::memcpy(&four, keys.data() + i, std::min<std::size_t>(4, n - i) * sizeof(float));
    const I4 r = four_ranks(four);
    std::memcpy(&ranks[i], &r, sizeof r);
  }
  ends_of(std::span<const std::int32_t>(ranks).first(n), reach, ends);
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
  return propose(EntryCells{entries}, scorer, feature, penalty, node_grad, node_hess);
}

CategoricalProposals propose_categorical(std::span<const GradStats> bins,
                                         std::span<const float> cut_values,
                                         const SplitScorer& scorer, std::uint32_t feature,
                                         const CategoricalPenalty* penalty, double node_grad,
                                         double node_hess) {
  TERVANE_CHECK(cut_values.size() == bins.size(), "categorical bins and cut values differ in length");
  return propose(BinCells{bins, cut_values}, scorer, feature, penalty, node_grad, node_hess);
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
