/*
 * Ranks feature pairs for EBM interaction terms. Each pair's score comes from a 2-D histogram of
 * gradient and hessian sums over the two features' bins, turned into cumulative sums. The score is
 * the gain of the best four-quadrant split over no split. Categorical bins are first renumbered in
 * order of their gradient-to-hessian ratio, so threshold splits over them group similar
 * categories. Pairs are enumerated by a flat lexicographic index, scored in parallel blocks, and
 * merged into a running top-k in which ties go to the lower index.
 */
#include "training/ebm/fast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "data/ghist_index.h"
#include "data/hist_cuts.h"
#include "parallel/parallel.h"

namespace tervane::training::ebm::fast {
namespace {

// Candidates scored between two merges into the running top list; bounds the memory of a
// ranking over billions of pairs.
constexpr std::uint64_t kBlock = 4096;

// Higher gains first; NaN after every number, whatever its sign bit.
std::int64_t rank_key(double gain) {
  // For negative values the xor flips the lower 63 bits, so integer order matches numeric order;
  // -0.0 maps to -1, just below +0.0 at 0. NaN gets the lowest key.
  if (std::isnan(gain)) return INT64_MIN;
  const auto bits = std::bit_cast<std::int64_t>(gain);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct Scored {
  std::int64_t key;
  std::uint64_t index;
  // Larger keys come first, and equal keys fall back to the lower candidate index.
  bool operator<(const Scored& o) const { return key != o.key ? key > o.key : index < o.index; }
};

double ratio(double g, double h, double lambda) {
  const double d = h + lambda;
  // A non-positive or NaN denominator gives 0, and so does a NaN quotient, so keys built from it
  // are never NaN.
  if (!(d > 0.0)) return 0.0;
  const double r = g / d;
  return std::isnan(r) ? 0.0 : r;
}

double term(double g, double h) { return h > 0.0 ? g * g / h : 0.0; }

// First pair (i, j) of the candidate index, lexicographic over i < j < n.
std::pair<std::uint32_t, std::uint32_t> pair_at(std::uint64_t index, std::uint64_t n) {
  std::uint64_t i = 0;
  // Binary search finds the largest i whose first index start(i) is at most `index`. With n = 4,
  // the starts are 0, 3 and 5, so index 4 gives i = 1 and j = 1 + 1 + 1 = 3, the pair (1, 3).
  std::uint64_t lo = 0, hi = n - 1;  // start(i) = i * (2n - i - 1) / 2
  const auto start = [n](std::uint64_t i) { return i * (2 * n - i - 1) / 2; };
  while (lo + 1 < hi) {
    const std::uint64_t mid = (lo + hi) / 2;
    if (start(mid) <= index) lo = mid; else hi = mid;
  }
  i = lo;
  return {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1 + (index - start(i)))};
}

}  // namespace

double pair_gain(std::span<const std::uint32_t> col_a, std::span<const std::uint32_t> col_b,
                 std::uint64_t na, std::uint64_t nb, std::span<const GradPair> gradients, double lambda,
                 std::vector<double>& t) {
  const std::uint64_t s = nb + 1;
  // The table has one extra zero row and column, so cell (x + 1, y + 1) holds bin (x, y), and each
  // cell stores a (grad, hess) pair.
  t.assign(2 * (na + 1) * s, 0.0);
  const std::size_t rows = std::min({col_a.size(), col_b.size(), gradients.size()});
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t x = col_a[r], y = col_b[r];
    // Rows with a missing bin in either feature are left out of every cell, the total included.
    if (x == data::kMissingBin || y == data::kMissingBin) continue;
    double* c = &t[2 * ((x + 1) * s + y + 1)];
    c[0] += static_cast<double>(gradients[r].grad);
    c[1] += static_cast<double>(gradients[r].hess);
  }
  const auto at = [&](std::uint64_t i, std::uint64_t j) { return &t[2 * (i * s + j)]; };
  for (std::uint64_t i = 1; i <= na; ++i) {
    for (std::uint64_t j = 1; j <= nb; ++j) {
      double* p = at(i, j);
      const double* l = at(i, j - 1);
      const double* u = at(i - 1, j);
      const double* d = at(i - 1, j - 1);
      // After inclusion-exclusion, at(i, j) holds the sums over bins x < i and y < j.
      p[0] = p[0] + ((l[0] + u[0]) - d[0]);
      p[1] = p[1] + ((l[1] + u[1]) - d[1]);
    }
  }
  const double g = at(na, nb)[0], h = at(na, nb)[1];
  // The gain is measured against the unsplit fit of the non-missing rows.
  const double root = h + lambda > 0.0 ? g * g / (h + lambda) : 0.0;
  double best = root;
  // A split needs at least two bins on each feature; otherwise best stays at root and the gain is
  // 0.
  if (na > 1 && nb > 1) {
    for (std::uint64_t i = 1; i < na; ++i) {
      const double gt = at(i, nb)[0], ht = at(i, nb)[1];
      const double gb = g - gt, hb = h - ht;
      for (std::uint64_t j = 1; j < nb; ++j) {
        const double g1 = at(i, j)[0], h1 = at(i, j)[1];
        const double gc = at(na, j)[0], hc = at(na, j)[1];
        double score = term(g1, lambda + h1);
        score += term(gt - g1, lambda + (ht - h1));
        score += term(gc - g1, lambda + (hc - h1));
        // The four quadrants are x < i with y < j, x < i with y >= j, x >= i with y < j, and the
        // rest, which is the total minus the other three.
        score += term(g1 + (gb - gc), (lambda + h1) + (hb - hc));
        if (score > best) best = score;
      }
    }
  }
  // Never negative, because best starts at root.
  return best - root;
}

void order_categories(std::vector<std::uint32_t>& column, std::uint64_t bins, std::span<const GradPair> gradients,
                      double lambda) {
  std::vector<double> g(bins, 0.0), h(bins, 0.0);
  const std::size_t rows = std::min(column.size(), gradients.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint32_t b = column[r];
    if (b == data::kMissingBin || b >= bins) continue;
    g[b] += static_cast<double>(gradients[r].grad);
    h[b] += static_cast<double>(gradients[r].hess);
  }
  std::vector<std::uint32_t> order(bins);
  for (std::uint32_t b = 0; b < bins; ++b) order[b] = b;
  const auto key = [&](std::uint32_t b) {
    const auto bits = std::bit_cast<std::int64_t>(ratio(g[b], h[b], lambda));
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  // The stable sort keeps bins with equal ratios in bin order. With ratios 0.5, -1 and 0 for bins
  // 0, 1 and 2, the order is 1, 2, 0, and bin 0 becomes 2.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t u, std::uint32_t v) { return key(u) < key(v); });
  std::vector<std::uint32_t> rank(bins);
  for (std::uint32_t k = 0; k < bins; ++k) rank[order[k]] = k;
  for (std::uint32_t& b : column) {
    // Missing and out-of-range bins keep their values.
    if (b != data::kMissingBin && b < bins) b = rank[b];
  }
}

std::vector<std::vector<std::uint32_t>> fast_pairs(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                                   const Prepared& prepared, std::span<const GradPair> gradients,
                                                   std::uint64_t k) {
  // Returns before building any index when no pair is asked for.
  if (k == 0) return {};
  std::optional<data::GHistIndex> own;
  const data::GHistIndex* index = nullptr;
  const auto* hist = std::get_if<HistogramData>(&prepared.data);
  // Reuses the prepared histogram index when there is one and no selection; otherwise it builds
  // its own from dtrain with max_bin.
  if (hist != nullptr && !prepared.selection) {
    index = &hist->index;
  } else {
    own.emplace(data::GHistIndex::from_dmatrix(dtrain, data::HistCuts::from_dmatrix(dtrain, params.max_bin)));
    index = &*own;
  }
  const data::HistCuts& cuts = index->cuts;
  std::vector<std::vector<std::uint32_t>> columns = index->feature_columns();
  const std::uint64_t n_features = dtrain.n_cols();
  std::vector<std::uint64_t> bins(n_features);
  for (std::uint64_t f = 0; f < n_features; ++f) {
    bins[f] = cuts.cut_ptrs[f + 1] - cuts.cut_ptrs[f];
    // The category renumbering applies only to these local columns, and bins is each feature's cut
    // count.
    if (cuts.is_categorical(f)) order_categories(columns[f], bins[f], gradients, params.lambda);
  }
  if (n_features < 2) return {};
  // Example: 1000 features give 499500 candidates, scored in 122 blocks of at most 4096.
  const std::uint64_t candidates = n_features * (n_features - 1) / 2;
  std::vector<Scored> top;
  for (std::uint64_t first = 0; first < candidates; first += kBlock) {
    const std::uint64_t count = std::min(kBlock, candidates - first);
    std::vector<double> gains = parallel::parallel_map(count, [&](std::size_t c) {
      // Each thread reuses one table across pairs, and pair_gain reassigns it on every call.
      thread_local std::vector<double> table;
      const auto [i, j] = pair_at(first + c, n_features);
      return pair_gain(columns[i], columns[j], bins[i], bins[j], gradients, params.lambda, table);
    });
    for (std::uint64_t c = 0; c < count; ++c) top.push_back(Scored{rank_key(gains[c]), first + c});
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, top.size()));
    // After each block only the k best survive, in Scored order, so the output lists the highest
    // gain first.
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(keep), top.end());
    top.resize(keep);
  }
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(top.size());
  for (const Scored& s : top) {
    const auto [i, j] = pair_at(s.index, n_features);
    // Each pair comes out as i < j, matching the ascending feature order of a term.
    out.push_back({i, j});
  }
  return out;
}

}  // namespace tervane::training::ebm::fast
