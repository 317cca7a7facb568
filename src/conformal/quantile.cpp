#include "conformal/quantile.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>

#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::conformal {
namespace {

// A key whose signed order is the IEEE total order of the doubles: negative values have
// every bit but the sign flipped.
inline std::int64_t total_key(double x) {
  const auto i = std::bit_cast<std::int64_t>(x);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// The double of a key: the same bit flips undo themselves.
inline double from_key(std::int64_t key) {
  return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// Below this many scores the selection is one serial introselect.
constexpr std::size_t kSampledSelect = 1 << 16;
// Scores per chunk of the parallel passes.
constexpr std::size_t kSelectChunk = 1 << 15;
// A strided sample of this many scores brackets the k-th; the bracket spans this many
// sample ranks on either side of k's (about four standard errors of the sample rank).
constexpr std::size_t kSample = 4096;
constexpr std::size_t kBracket = 128;

// The k-th smallest (1-based) by introselect, which partitions equal keys evenly, so a run
// of ties stays linear.
double introselect(std::span<double> s, std::uint64_t k) {
  const auto kth = s.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(s.begin(), kth, s.end(), total_less);
  return *kth;
}

struct Bracketed {
  std::uint64_t below = 0;       // keys under the bracket
  std::uint64_t inside = 0;      // keys within it, ends included
  std::vector<double> values;    // those keys' scores, gathered unless the ends are equal
};

// Floyd-Rivest style: a sorted strided sample gives two keys that bracket the k-th; one
// parallel pass counts the scores below and gathers those inside, and only they are
// selected from. An unlucky bracket falls back to introselect over all scores. The k-th
// score is one value whatever the order of the gathered scores, so the result is the same
// on any thread count.
double sampled_select(std::span<double> s, std::uint64_t k) {
  const std::size_t n = s.size();
  std::vector<std::int64_t> sample(kSample);
  for (std::size_t i = 0; i < kSample; ++i) sample[i] = total_key(s[i * (n / kSample)]);
  std::sort(sample.begin(), sample.end());
  const std::size_t at = static_cast<std::size_t>((static_cast<double>(k) / static_cast<double>(n)) * kSample);
  const std::int64_t lo = sample[at > kBracket ? at - kBracket : 0];
  const std::int64_t hi = sample[std::min(at + kBracket, kSample - 1)];
  const bool one_key = lo == hi;
  Bracketed b = parallel::parallel_reduce(
      0, n, kSelectChunk, Bracketed{},
      [&, lo, hi, one_key](std::size_t begin, std::size_t end) {
        // Locals and a branch-free count: stores through `part` would make the compiler
        // reload the captures on every score.
        const double* v = s.data();
        const std::size_t len = end - begin;
        const std::unique_ptr<double[]> kept(one_key ? nullptr : new double[len]);
        std::uint64_t below = 0;
        std::size_t inside = 0;
        for (std::size_t i = begin; i < end; ++i) {
          const std::int64_t key = total_key(v[i]);
          below += key < lo;
          const bool in = (key >= lo) & (key <= hi);
          if (!one_key) kept[inside] = v[i];
          inside += in;
        }
        Bracketed part;
        part.below = below;
        part.inside = inside;
        if (!one_key) part.values.assign(kept.get(), kept.get() + inside);
        return part;
      },
      [](Bracketed acc, Bracketed part) {
        acc.below += part.below;
        acc.inside += part.inside;
        acc.values.insert(acc.values.end(), part.values.begin(), part.values.end());
        return acc;
      });
  if (b.below >= k || k > b.below + b.inside) return introselect(s, k);
  if (one_key) return from_key(lo);
  return introselect(b.values, k - b.below);
}

// floor(x) as an unsigned integer, saturating (NaN and negatives give 0).
std::uint64_t floor_to_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::uint64_t conformal_rank(std::uint64_t n, double alpha) {
  TERVANE_CHECK(n < std::numeric_limits<std::uint64_t>::max(), "conformal score count overflows");
  const std::uint64_t m = n + 1;
  const std::uint64_t below = floor_to_u64(alpha * static_cast<double>(m));
  TERVANE_CHECK(below < m, "miscoverage level leaves no conformal rank");
  return m - below;
}

double conformal_quantile(std::span<double> scores, double alpha) {
  const std::uint64_t n = scores.size();
  const std::uint64_t k = conformal_rank(n, alpha);
  if (k > n) return std::numeric_limits<double>::infinity();
  if (k == n) return *std::max_element(scores.begin(), scores.end(), total_less);
  if (k == 1) return *std::min_element(scores.begin(), scores.end(), total_less);
  return n < kSampledSelect ? introselect(scores, k) : sampled_select(scores, k);
}

}  // namespace tervane::conformal
