// Numeric threshold scans: the batched exact scan and the certified fast path must give the
// serial reference's answer bit for bit on adversarial histograms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "panic.h"
#include "tree/builder/numeric_scan.h"
#include "tree/gain.h"

namespace tervane::tree::builder {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The scan as the rules state it: one candidate at a time through loss_chg.
ScanResult reference_scan(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                          const SplitScorer& scorer, const GradStats& node) {
  ScanResult out;
  float best = -std::numeric_limits<float>::infinity();
  const auto offer = [&](const GradStats& l, const GradStats& r, bool dl, ScanKind kind,
                         std::uint64_t bin) {
    const auto s = scorer.loss_chg(l.grad, l.hess, r.grad, r.hess);
    if (!s) return true;
    if (std::isnan(s->gain)) return false;
    if (std::isfinite(s->gain) && s->gain > best) {
      best = s->gain;
      out = {ScanOutcome::Found, {s->gain, l, r, dl, kind, bin}};
    }
    return true;
  };
  const std::size_t n = bins.size();
  GradStats prefix;
  for (std::size_t k = 0; k < n; ++k) {
    prefix += bins[k];
    if (!offer(prefix, node - prefix, false, ScanKind::Threshold, first_bin + k)) {
      return {ScanOutcome::NonFiniteGain, {}};
    }
  }
  if (!dense && (prefix.grad != node.grad || prefix.hess != node.hess)) {
    GradStats suffix;
    for (std::size_t j = 0; j < n; ++j) {
      suffix += bins[n - 1 - j];
      const bool last = j + 1 == n;
      if (!offer(node - suffix, suffix, true, last ? ScanKind::MissingOnly : ScanKind::Threshold,
                 last ? 0 : first_bin + (n - 2 - j))) {
        return {ScanOutcome::NonFiniteGain, {}};
      }
    }
  }
  return out;
}

std::string describe(const ScanResult& r) {
  std::string s = "outcome " + std::to_string(static_cast<int>(r.outcome));
  if (r.outcome == ScanOutcome::Found) {
    s += " gain " + std::to_string(r.scan.gain) + " bin " + std::to_string(r.scan.split_bin) +
         " dl " + std::to_string(r.scan.default_left) + " kind " +
         std::to_string(static_cast<int>(r.scan.kind));
  }
  return s;
}

bool same(const ScanResult& a, const ScanResult& b) {
  if (a.outcome != b.outcome) return false;
  if (a.outcome != ScanOutcome::Found) return true;
  const NumericScan& x = a.scan;
  const NumericScan& y = b.scan;
  return std::bit_cast<std::uint32_t>(x.gain) == std::bit_cast<std::uint32_t>(y.gain) &&
         x.left == y.left && x.right == y.right && x.default_left == y.default_left &&
         x.kind == y.kind && x.split_bin == y.split_bin;
}

// Histogram styles that stress the scans.
enum class Style { Random, ExactTies, NearTies, MirroredContinuous, NegativeHess, Boundary, Huge, Tiny, EmptyBins, NonFinite };

struct Generated {
  std::vector<GradStats> bins;
  GradStats node;
  bool dense = false;
  SplitScorer scorer;
};

Generated generate(std::mt19937_64& rng, std::size_t n, Style style) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto pick = [&](auto... xs) {
    const double v[] = {static_cast<double>(xs)...};
    return v[rng() % sizeof...(xs)];
  };
  Generated g;
  g.bins.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    GradStats& b = g.bins[i];
    switch (style) {
      case Style::Random:
      case Style::Boundary:
        b = GradStats(normal(rng), unit(rng) < 0.1 ? 0.0 : unit(rng) * 2.0);
        break;
      case Style::MirroredContinuous:
        b = GradStats(normal(rng), 0.5 + unit(rng));
        break;
      case Style::ExactTies:
      case Style::NearTies:
        b = GradStats(std::round(normal(rng) * 4.0), std::round(unit(rng) * 4.0));
        break;
      case Style::NegativeHess:
        b = GradStats(normal(rng), unit(rng) < 0.2 ? -unit(rng) : unit(rng));
        break;
      case Style::Huge:
        b = GradStats(normal(rng) * std::pow(10.0, 10 + rng() % 30), unit(rng) * 1e3);
        break;
      case Style::Tiny:
        b = GradStats(normal(rng) * 1e-30, unit(rng) * 1e-30);
        break;
      case Style::EmptyBins: {
        // Empty bins of either zero sign, and bins empty in one component only.
        const double u = unit(rng);
        b = u < 0.5    ? GradStats()
            : u < 0.6  ? GradStats(-0.0, 0.0)
            : u < 0.65 ? GradStats(normal(rng), 0.0)
            : u < 0.7  ? GradStats(0.0, unit(rng))
                       : GradStats(normal(rng), unit(rng));
        break;
      }
      case Style::NonFinite:
        b = GradStats(normal(rng), unit(rng));
        break;
    }
  }
  if (style == Style::ExactTies || style == Style::NearTies ||
      style == Style::MirroredContinuous) {
    // Mirror the bins so thresholds k and n-2-k see swapped sides.
    for (std::size_t i = 0; i < n / 2; ++i) g.bins[n - 1 - i] = g.bins[i];
    if (style == Style::NearTies && n > 1) {
      GradStats& b = g.bins[rng() % n];
      b.grad = std::nextafter(b.grad, unit(rng) < 0.5 ? kInf : -kInf);
    }
  }
  if (style == Style::NonFinite && n > 0) {
    GradStats& b = g.bins[rng() % n];
    (rng() % 2 ? b.grad : b.hess) = pick(kNaN, kInf, -kInf);
  }
  GradStats total;
  for (const GradStats& b : g.bins) total += b;
  g.dense = rng() % 4 == 0;
  g.node = total;
  if (!g.dense && rng() % 3 != 0) {
    const double scale = style == Style::Huge ? 1e12 : style == Style::Tiny ? 1e-30 : 1.0;
    g.node += GradStats(normal(rng) * scale, unit(rng) * scale * 2.0);
  }

  SplitConstants c;
  c.lambda = pick(1.0, 0.0, 1e-4, 0.001, 5.0);
  c.min_child_weight = pick(0.0, 1.0, 0.5, 1e-3, 0.0);
  if (style == Style::Boundary && n > 0) {
    // min_child_weight equal to a prefix hessian: a threshold exactly on the limit.
    GradStats p;
    const std::size_t k = rng() % n;
    for (std::size_t i = 0; i <= k; ++i) p += g.bins[i];
    c.min_child_weight = p.hess;
  }
  if (c.lambda + c.min_child_weight < 0.001 && rng() % 2) c.lambda = 0.001 - c.min_child_weight;
  const bool constrained = rng() % 4 == 0;
  if (constrained) {
    c.alpha = pick(0.0, 0.3);
    c.max_delta_step = pick(0.0, static_cast<double>(0.7f));
  }
  Bounds bounds;
  std::int8_t mono = 0;
  if (constrained && rng() % 2) mono = static_cast<std::int8_t>(static_cast<int>(rng() % 3) - 1);
  if (constrained && rng() % 2) bounds = Bounds{-0.5 * unit(rng), 0.5 * unit(rng)};
  float pg = parent_gain(c, bounds, g.node);
  if (rng() % 8 == 0) pg = static_cast<float>(pick(0.0, -1.0, 1e6, kInf));
  g.scorer = SplitScorer{c, bounds, pg, mono};
  return g;
}

TEST(SplitScan, AllPathsMatchSerialReference) {
  std::mt19937_64 rng(20240611);
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 255, 256, 257, 300, 520};
  const Style styles[] = {Style::Random,  Style::ExactTies, Style::NearTies, Style::MirroredContinuous,
                          Style::NegativeHess, Style::Boundary, Style::Huge,
                          Style::Tiny, Style::EmptyBins, Style::NonFinite};
  ScanScratchLease lease;
  std::size_t fast_answers = 0, fast_declines = 0, found = 0, nan_gains = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    for (const Style style : styles) {
      const std::size_t n = sizes[rng() % std::size(sizes)];
      const Generated g = generate(rng, n, style);
      const std::uint64_t first_bin = rng() % 1000;
      const NumericInput input{g.bins, g.scorer, first_bin, g.node, g.dense};
      const ScanResult want = reference_scan(g.bins, first_bin, g.dense, g.scorer, g.node);
      found += want.outcome == ScanOutcome::Found;
      nan_gains += want.outcome == ScanOutcome::NonFiniteGain;
      const std::string what = "style " + std::to_string(static_cast<int>(style)) + " n " +
                               std::to_string(n) + " iter " + std::to_string(iter) +
                               " want " + describe(want);

      const ScanResult batched =
          scan_batched(g.bins, first_bin, g.dense, g.scorer, g.node.grad, g.node.hess);
      EXPECT_TRUE(same(batched, want)) << what << " batched " << describe(batched);
      const ScanResult dispatched = input.scan(lease.first());
      EXPECT_TRUE(same(dispatched, want)) << what << " scan " << describe(dispatched);
      EXPECT_NE(dispatched.outcome, ScanOutcome::Declined);

      if (input.fast_path_applies()) {
        // Suffixes from the fill or, on alternate rounds, appended by the scan.
        const BinTotals totals = fill_prefix(g.bins, lease.second(), iter % 2 == 0 && !g.dense);
        const ScanResult fast = scan_certified(g.bins, first_bin, g.dense, g.scorer,
                                               lease.second(), totals, g.node.grad, g.node.hess);
        if (fast.outcome == ScanOutcome::Declined) {
          ++fast_declines;
        } else {
          ++fast_answers;
          EXPECT_TRUE(same(fast, want)) << what << " fast " << describe(fast);
        }
      }
    }
  }
  // The generator must exercise each path, or this test proves little.
  EXPECT_GT(fast_answers, 500u);
  EXPECT_GT(fast_declines, 10u);
  EXPECT_GT(found, 1000u);
  EXPECT_GT(nan_gains, 10u);
}

TEST(SplitScan, FastPathConditions) {
  std::vector<GradStats> bins(256, GradStats(0.5, 1.0));
  const SplitConstants plain{1.0, 0.0, 0.0, 1.0};
  NumericInput in{bins, SplitScorer{plain, {}, 0.0f, 0}, 0, GradStats(128.0, 256.0), false};
  EXPECT_TRUE(in.fast_path_applies());
  struct Case {
    const char* name;
    void (*change)(NumericInput&, std::vector<GradStats>&);
  };
  const Case cases[] = {
      {"257 bins", [](NumericInput& i, std::vector<GradStats>& b) {
         b.resize(257, GradStats(0.5, 1.0));
         i.bins = b;
       }},
      {"monotone", [](NumericInput& i, std::vector<GradStats>&) { i.scorer.monotone = 1; }},
      {"finite lower bound", [](NumericInput& i, std::vector<GradStats>&) { i.scorer.bounds.lower = -1e300; }},
      {"finite upper bound", [](NumericInput& i, std::vector<GradStats>&) { i.scorer.bounds.upper = 1e300; }},
      {"alpha", [](NumericInput& i, std::vector<GradStats>&) { i.scorer.constants.alpha = 1e-9; }},
      {"max_delta_step", [](NumericInput& i, std::vector<GradStats>&) { i.scorer.constants.max_delta_step = 5; }},
      {"tiny lambda + mcw", [](NumericInput& i, std::vector<GradStats>&) {
         i.scorer.constants.lambda = 0.0005;
         i.scorer.constants.min_child_weight = 0.0004;
       }},
      {"infinite parent gain", [](NumericInput& i, std::vector<GradStats>&) { i.scorer.parent_gain = INFINITY; }},
  };
  for (const Case& k : cases) {
    std::vector<GradStats> b = bins;
    NumericInput i = in;
    i.bins = b;
    k.change(i, b);
    EXPECT_FALSE(i.fast_path_applies()) << k.name;
  }
}

// Hand cases of the candidate order and the missing-value directions.
TEST(SplitScan, CandidateOrderAndDirections) {
  const SplitConstants c{1.0, 0.0, 0.0, 0.0};
  const SplitScorer s{c, {}, 0.0f, 0};
  ScanScratchLease lease;
  const auto scan = [&](const std::vector<GradStats>& bins, GradStats node, bool dense) {
    return NumericInput{bins, s, 100, node, dense}.scan(lease.first());
  };
  // Two bins, no missing rows: one admissible threshold at the first bin.
  const std::vector<GradStats> two = {GradStats(-2, 1), GradStats(2, 1)};
  ScanResult r = scan(two, GradStats(0, 2), false);
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_EQ(r.scan.split_bin, 100u);
  EXPECT_FALSE(r.scan.default_left);
  EXPECT_EQ(r.scan.gain, 4.0f);  // 4/2 + 4/2

  // Missing rows with a large positive gradient: a plain threshold sends present values
  // left and the missing rows right.
  r = scan(two, GradStats(6, 3), false);
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_FALSE(r.scan.default_left);

  // Only an increasing split that sends the missing rows (g 6, h 1) alone to the left is
  // admissible at its gain: kind 2, default left.
  const std::vector<GradStats> ones = {GradStats(1, 1), GradStats(1, 1)};
  r = NumericInput{ones, SplitScorer{c, {}, 0.0f, +1}, 100, GradStats(8, 3), false}.scan(
      lease.first());
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_TRUE(r.scan.default_left);
  EXPECT_EQ(r.scan.kind, ScanKind::MissingOnly);
  EXPECT_EQ(r.scan.left, GradStats(6, 1));
  EXPECT_EQ(r.scan.right, GradStats(2, 2));

  // The same histogram under a dense index never tries missing-left.
  r = scan(two, GradStats(-6, 3), false);
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_TRUE(r.scan.default_left);
  r = scan(two, GradStats(-6, 3), true);
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_FALSE(r.scan.default_left);

  // One bin: present rows left of missing ones, or, increasing, only the missing rows left;
  // without missing rows or under a dense index there is nothing to split.
  const std::vector<GradStats> one = {GradStats(-6, 3)};
  r = scan(one, GradStats(-2, 5), false);
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_EQ(r.scan.split_bin, 100u);
  EXPECT_FALSE(r.scan.default_left);
  EXPECT_EQ(r.scan.right, GradStats(4, 2));
  r = NumericInput{one, SplitScorer{c, {}, 0.0f, +1}, 100, GradStats(-2, 5), false}.scan(
      lease.first());
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_EQ(r.scan.kind, ScanKind::MissingOnly);
  EXPECT_EQ(r.scan.left, GradStats(4, 2));
  EXPECT_EQ(scan(one, GradStats(-6, 3), false).outcome, ScanOutcome::NoSplit);
  EXPECT_EQ(scan(one, GradStats(-6, 3), true).outcome, ScanOutcome::NoSplit);

  // Equal gains: the lower bin of the missing-right pass wins.
  const std::vector<GradStats> sym = {GradStats(-1, 1), GradStats(0, 0), GradStats(1, 1)};
  r = scan(sym, GradStats(0, 2), false);
  ASSERT_EQ(r.outcome, ScanOutcome::Found);
  EXPECT_EQ(r.scan.split_bin, 100u);

  // Nothing admissible: every prefix hessian below min_child_weight.
  const SplitScorer strict{SplitConstants{1.0, 0.0, 0.0, 10.0}, {}, 0.0f, 0};
  EXPECT_EQ(NumericInput({two, strict, 0, GradStats(0, 2), false}).scan(lease.first()).outcome,
            ScanOutcome::NoSplit);
  EXPECT_EQ(NumericInput({{}, s, 0, GradStats(0, 2), false}).scan(lease.first()).outcome,
            ScanOutcome::NoSplit);

  // A NaN gradient in a bin: the exact gain is NaN. (A NaN hessian only makes sides
  // inadmissible.)
  const std::vector<GradStats> bad = {GradStats(-2, 1), GradStats(kNaN, 1), GradStats(2, 1)};
  EXPECT_EQ(scan(bad, GradStats(0, 3), false).outcome, ScanOutcome::NonFiniteGain);
}

TEST(SplitScan, MonotoneNeverPicksWrongOrder) {
  // Every threshold gives a decreasing split (left weight above right weight).
  const std::vector<GradStats> bins = {GradStats(-3, 2), GradStats(1, 1), GradStats(4, 3)};
  const SplitConstants c{1.0, 0.0, 0.0, 0.0};
  const auto scan = [&](std::int8_t sign) {
    return scan_batched(bins, 0, true, SplitScorer{c, {}, 0.0f, sign}, 2.0, 6.0);
  };
  EXPECT_EQ(scan(+1).outcome, ScanOutcome::NoSplit);
  const ScanResult down = scan(-1);
  ASSERT_EQ(down.outcome, ScanOutcome::Found);
  EXPECT_EQ(down.scan.split_bin, 0u);
  EXPECT_EQ(down.scan.gain, scan(0).scan.gain);
}

TEST(SplitScan, ScratchLeaseNestsWithFreshBuffers) {
  ScanScratchLease outer;
  ScanScratch* outer_first = &outer.first();
  {
    ScanScratchLease inner;
    EXPECT_NE(&inner.first(), outer_first);
    EXPECT_NE(&inner.second(), &outer.second());
  }
  ScanScratch* again = nullptr;
  {
    // Released by the outer lease only: a second nested lease is fresh again.
    ScanScratchLease inner;
    again = &inner.first();
  }
  EXPECT_NE(again, outer_first);
}

TEST(SplitScan, ScratchTooShortPanics) {
  std::vector<GradStats> bins(257);
  ScanScratchLease lease;
  EXPECT_THROW(fill_prefix(bins, lease.first(), false), Panic);
  const SplitScorer s{SplitConstants{}, {}, 0.0f, 0};
  EXPECT_THROW(scan_certified(bins, 0, false, s, lease.first(), BinTotals{}, 0.0, 1.0), Panic);
}

TEST(SplitScan, FillPrefixPairMatchesSingle) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> d;
  std::vector<GradStats> a(37), b(200);
  // Runs of empty bins (zeros of either sign) between filled ones.
  for (std::size_t k = 0; k < a.size(); ++k) {
    a[k] = k % 9 < 4 ? GradStats() : k % 9 == 4 ? GradStats(-0.0, 0.0) : GradStats(d(rng), d(rng));
  }
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = k % 13 < 2 ? GradStats(d(rng), std::abs(d(rng))) : GradStats();
  // Slot by slot what a fill must leave: the prefixes at the non-empty bins and, with
  // suffixes, the sums from the last bin back to each of them after those.
  const auto check = [](std::span<const GradStats> bins, const BinTotals& t, const ScanScratch& s,
                        bool suffixes) {
    GradStats sum;
    std::vector<std::size_t> filled;
    for (std::size_t k = 0; k < bins.size(); ++k) {
      sum += bins[k];
      if (bins[k] == GradStats()) continue;
      ASSERT_LT(filled.size(), t.filled);
      EXPECT_EQ(s.at[filled.size()], k);
      EXPECT_EQ(GradStats(s.grad[filled.size()], s.hess[filled.size()]), sum);
      filled.push_back(k);
    }
    EXPECT_EQ(filled.size(), t.filled);
    EXPECT_EQ(t.sum, sum);
    EXPECT_EQ(t.suffixed, suffixes);
    if (!suffixes) return;
    GradStats suffix;
    for (std::size_t i = 0; i < filled.size(); ++i) {
      const std::size_t k = filled[filled.size() - 1 - i];
      suffix += bins[k];
      EXPECT_EQ(s.at[filled.size() + i], k);
      EXPECT_EQ(GradStats(s.grad[filled.size() + i], s.hess[filled.size() + i]), suffix);
    }
  };
  for (const bool suffixes : {false, true}) {
    SCOPED_TRACE(suffixes ? "with suffixes" : "prefixes only");
    ScanScratchPair single, fused;
    const BinTotals ta = fill_prefix(a, single.first, suffixes);
    const BinTotals tb = fill_prefix(b, single.second, suffixes);
    EXPECT_FALSE(ta.hess_non_negative);
    EXPECT_TRUE(tb.hess_non_negative);
    check(a, ta, single.first, suffixes);
    check(b, tb, single.second, suffixes);
    const auto [fa, fb] = fill_prefix_pair(a, fused.first, b, fused.second, suffixes);
    EXPECT_EQ(fa.hess_non_negative, ta.hess_non_negative);
    EXPECT_EQ(fb.hess_non_negative, tb.hess_non_negative);
    check(a, fa, fused.first, suffixes);
    check(b, fb, fused.second, suffixes);

    // Listing every non-empty bin, and some empty ones, fills the same slots.
    std::vector<std::uint32_t> live;
    const std::uint64_t first_bin = 1000;
    for (std::size_t k = 0; k < b.size(); ++k) {
      if (b[k] != GradStats() || k % 7 == 0) live.push_back(static_cast<std::uint32_t>(first_bin + k));
    }
    ScanScratchPair by_list;
    const BinTotals tl = fill_prefix_live(b, live, first_bin, by_list.first, suffixes);
    EXPECT_EQ(tl.filled, tb.filled);
    EXPECT_EQ(tl.hess_non_negative, tb.hess_non_negative);
    check(b, tl, by_list.first, suffixes);
    const std::vector<std::uint32_t> outside = {static_cast<std::uint32_t>(first_bin + b.size())};
    EXPECT_THROW(fill_prefix_live(b, outside, first_bin, by_list.first, suffixes), Panic);

    // Pairs: a one-bin feature beside a long one, either way round, and features with every
    // bin filled (read without their lists) together and beside a sparse one.
    const std::vector<GradStats> one = {GradStats(d(rng), 1.0)};
    std::vector<GradStats> full(45), full2(23);
    for (auto* f : {&full, &full2}) {
      for (GradStats& cell : *f) cell = GradStats(d(rng), std::abs(d(rng)) + 0.1);
    }
    check(full, fill_prefix(full, single.first, suffixes), single.first, suffixes);
    using Bins = std::vector<GradStats>;
    const std::pair<const Bins*, const Bins*> pairs[] = {
        {&one, &b}, {&b, &one}, {&full, &full2}, {&full2, &b}};
    for (const auto& [x, y] : pairs) {
      const auto [tx, ty] = fill_prefix_pair(*x, fused.first, *y, fused.second, suffixes);
      check(*x, tx, fused.first, suffixes);
      check(*y, ty, fused.second, suffixes);
    }
    // A negative or NaN hessian anywhere, even after the last group of four, clears
    // hess_non_negative.
    for (const double bad : {-1.0, std::nan("")}) {
      for (const std::size_t at : {std::size_t{0}, std::size_t{5}, b.size() + 2}) {
        std::vector<GradStats> c = b;
        c.resize(b.size() + 3);
        c[at] = GradStats(0.5, bad);
        EXPECT_FALSE(fill_prefix(c, single.first, suffixes).hess_non_negative) << at;
      }
    }
  }
}

}  // namespace
}  // namespace tervane::tree::builder
