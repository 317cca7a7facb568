// Gradient-based sampling: per-row scores, the threshold, and the per-chunk draws.
#include "training/gradient_sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "parallel/parallel.h"

namespace tervane::training {
namespace {

// Rows per score task and per sampling chunk; the chunk also fixes the chunk generators.
constexpr std::uint64_t kChunk = 4096;
constexpr float kHessWeight = 0.1f;
// Floor for the threshold: when |t| falls below it (in unscaled units), probabilities are taken as
// score / kTiny instead, so an all-zero score set gives t = 0 and p = 0 for every row rather than
// 0 / 0.
constexpr float kTiny = 1e-6f;

bool finite(const GradPair& p) { return std::isfinite(p.grad) && std::isfinite(p.hess); }

bool all_finite(std::span<const GradPair> cells) {
  return std::all_of(cells.begin(), cells.end(), [](const GradPair& p) { return finite(p); });
}

// The largest |gradient| or |hessian| of finite cells.
float largest_magnitude(std::span<const GradPair> cells) {
  // Starts at zero, so an empty span gives 0 and scale_for then returns 1.
  float m = 0.0f;
  for (const GradPair& p : cells) m = std::max({m, std::fabs(p.grad), std::fabs(p.hess)});
  return m;
}

// A power of two s with s x m <= 1.
float scale_for(float m) {
  // Magnitudes up to 1 need no scaling; the negated test also sends NaN to 1. Example: m = 3 gives
  // e = 1, not a power of two, so 2^-2 = 0.25 and 0.75 <= 1; m = 4 gives e = 2 and exactly 2^-2.
  if (!(m > 1.0f)) return 1.0f;
  const int e = std::ilogb(m);
  const bool power_of_two = m == std::ldexp(1.0f, e);
  return std::ldexp(1.0f, -(e + (power_of_two ? 0 : 1)));
}

// Sorts non-negative finite floats ascending: their bit patterns order as their values, so an
// LSD radix sort over three 11-bit digits replaces a comparison sort.
void sort_non_negative(std::span<float> values) {
  // Three 11-bit digits at shifts 0, 11 and 22 cover all 32 bits; the sign bit is zero for these
  // inputs, so the top digit uses only 10 bits.
  constexpr int kBits = 11;
  constexpr std::uint32_t kBuckets = 1u << kBits;
  const std::size_t n = values.size();
  std::vector<std::uint32_t> a(n);
  std::vector<std::uint32_t> b(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = std::bit_cast<std::uint32_t>(values[i]);
  std::vector<std::size_t> count(kBuckets);
  for (int shift = 0; shift < 32; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const std::uint32_t v : a) ++count[(v >> shift) & (kBuckets - 1)];
    // Exclusive prefix sum turns bucket counts into start offsets; the stable scatter below keeps
    // the previous digit's order, which LSD sorting depends on.
    std::size_t total = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = total;
      total += here;
    }
    for (const std::uint32_t v : a) b[count[(v >> shift) & (kBuckets - 1)]++] = v;
    // After the swap the pass's output is in `a`, which the next pass and the final copy read.
    a.swap(b);
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = std::bit_cast<float>(a[i]);
}

struct ChunkSample {
  std::vector<std::uint32_t> rows;
  std::vector<float> probabilities;
};

}  // namespace

TervaneError non_finite() {
  return TervaneError::invalid_parameter(
      "sampling_method",
      "`gradient_based` sampling needs finite gradients and Hessians whose rescaled values stay finite in f32; the "
      "objective produced values that do not");
}

std::optional<SamplingStatistics> sampling_statistics(std::span<const GradPair> gradients,
                                                      std::uint64_t n_outputs, std::uint64_t target,
                                                      float scale) {
  const std::uint64_t rows = gradients.size() / n_outputs;
  if (rows == 0 || target == 0) return std::nullopt;
  SamplingStatistics s;
  s.scores.resize(rows);
  parallel::parallel_for(0, rows, kChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const GradPair* cells = gradients.data() + r * n_outputs;
      float sum = 0.0f;
      for (std::uint64_t k = 0; k < n_outputs; ++k) {
        // Scaling before squaring keeps g * g finite for large gradients; the caller retries with
        // a power-of-two scale below 1 when the unscaled scores overflow.
        const float g = scale * cells[k].grad;
        const float h = scale * cells[k].hess;
        sum = sum + (g * g + kHessWeight * (h * h));
      }
      s.scores[r] = std::sqrt(sum);
    }
  });
  if (!std::all_of(s.scores.begin(), s.scores.end(), [](float v) { return std::isfinite(v); })) return std::nullopt;

  // One slot past the scores holds float max, so sorted[j + 1] exists even for j = rows - 1.
  std::vector<float> sorted(rows + 1);
  std::copy(s.scores.begin(), s.scores.end(), sorted.begin());
  sort_non_negative(std::span<float>(sorted).first(rows));
  sorted[rows] = std::numeric_limits<float>::max();
  std::vector<float> prefix(rows);
  float running = 0.0f;
  // prefix[j] is the sum of the j + 1 smallest scores.
  for (std::uint64_t j = 0; j < rows; ++j) {
    running = running + sorted[j];
    prefix[j] = running;
  }

  // Rows j+1.. are certain; rows 0..j are kept with probability score / t.
  const float n = static_cast<float>(target);
  std::optional<float> threshold;
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(rows) - 1;
  while (low <= high) {
    const std::int64_t j = low + (high - low) / 2;
    // The rows - 1 - j largest scores are kept with certainty; u is the expected count left for
    // rows 0..j, and t = prefix[j] / u makes that expectation exact. Example: scores 1, 2, 3, 10
    // and target 2: j = 1 gives u = 0, so low = 2; j = 2 gives u = 1, t = 6, and 3 < 6 <= 10, so
    // row 10 is certain and 1/6 + 2/6 + 3/6 = 1 more is expected.
    const float u = n - static_cast<float>(static_cast<std::int64_t>(rows) - 1 - j);
    if (u <= 0.0f) {
      low = j + 1;
      continue;
    }
    const float t = prefix[static_cast<std::size_t>(j)] / u;
    if (sorted[static_cast<std::size_t>(j)] < t && t <= sorted[static_cast<std::size_t>(j) + 1]) {
      threshold = t;
      break;
    }
    // Row j would itself reach p >= 1 under t, so fewer rows belong below the threshold.
    if (sorted[static_cast<std::size_t>(j)] >= t) {
      high = j - 1;
    } else {
      low = j + 1;
    }
  }
  // Without a consistent split every row is treated as uncertain, with t = total score / target.
  s.threshold = threshold ? *threshold : prefix[rows - 1] / n;
  if (!std::isfinite(s.threshold)) return std::nullopt;
  return s;
}

std::optional<GradientSample> gradient_based_sample(double subsample, std::span<const GradPair> gradients,
                                                    std::uint64_t n_outputs, Rng& rng) {
  const std::uint64_t rows = gradients.size() / n_outputs;
  // Computed in float and truncated: subsample 0.5 on 7 rows gives 3.5 and a target of 3; a NaN or
  // non-positive product gives 0.
  const float wanted = static_cast<float>(subsample) * static_cast<float>(rows);
  const std::uint64_t target = wanted > 0.0f ? static_cast<std::uint64_t>(wanted) : 0;
  if (target >= rows) return std::nullopt;
  // Drawn before the empty-target return, so the round generator advances once whenever sampling
  // is not skipped.
  const std::uint64_t seed = rng.next_u64();
  GradientSample out;
  out.gradients.assign(gradients.size(), GradPair{});
  if (target == 0) return out;

  float scale = 1.0f;
  std::optional<SamplingStatistics> stats = sampling_statistics(gradients, n_outputs, target, scale);
  if (!stats) {
    // Non-finite inputs fail at once; otherwise only overflow occurred, and a power-of-two scale,
    // exact in float, is tried once more.
    if (!all_finite(gradients)) throw non_finite();
    scale = scale_for(largest_magnitude(gradients));
    stats = sampling_statistics(gradients, n_outputs, target, scale);
    if (!stats) throw non_finite();
  }

  const float t = stats->threshold;
  // Compares the scaled threshold against scale x kTiny, which equals comparing the unscaled
  // threshold against kTiny.
  const bool by_threshold = static_cast<double>(std::fabs(t)) >= static_cast<double>(scale) * static_cast<double>(kTiny);
  const float tiny = std::copysign(kTiny, t);
  const std::span<const float> scores = stats->scores;
  std::span<GradPair> sampled(out.gradients);
  const std::uint64_t n_chunks = (rows + kChunk - 1) / kChunk;
  std::vector<ChunkSample> chunks = parallel::parallel_map(n_chunks, [&](std::size_t c) {
    Rng chunk_rng = Rng::for_task(seed, c);
    ChunkSample cs;
    const std::uint64_t lo = c * kChunk;
    const std::uint64_t hi = std::min(rows, lo + kChunk);
    for (std::uint64_t r = lo; r < hi; ++r) {
      // Scores and t carry the same scale, which cancels in the ratio; the fallback removes the
      // scale from the score before dividing by kTiny carrying t's sign.
      const float p = by_threshold ? scores[r] / t : (scores[r] / scale) / tiny;
      // Consuming a draw for every row ties each row to a fixed position in its chunk's stream,
      // whichever rows are kept.
      const float u = chunk_rng.next_f32();  // one step per row, used or not
      const GradPair* from = gradients.data() + r * n_outputs;
      GradPair* to = sampled.data() + r * n_outputs;
      if (p >= 1.0f) {
        std::copy(from, from + n_outputs, to);
      } else if (p > 0.0f && u <= p) {
        // Kept rows are scaled by 1 / p so sums over the sample estimate sums over all rows;
        // certain rows above are copied unscaled.
        const float inverse = 1.0f / p;
        for (std::uint64_t k = 0; k < n_outputs; ++k) to[k] = GradPair{from[k].grad * inverse, from[k].hess * inverse};
      } else {
        continue;
      }
      cs.rows.push_back(static_cast<std::uint32_t>(r));
      cs.probabilities.push_back(p);
    }
    return cs;
  });
  std::size_t kept = 0;
  for (const ChunkSample& cs : chunks) kept += cs.rows.size();
  out.rows.reserve(kept);
  out.probabilities.reserve(kept);
  for (const ChunkSample& cs : chunks) {
    out.rows.insert(out.rows.end(), cs.rows.begin(), cs.rows.end());
    out.probabilities.insert(out.probabilities.end(), cs.probabilities.begin(), cs.probabilities.end());
  }
  // Scaling by 1 / p can overflow for very small p, so the finished gradients are checked again.
  if (!all_finite(out.gradients)) throw non_finite();
  return out;
}

}  // namespace tervane::training
