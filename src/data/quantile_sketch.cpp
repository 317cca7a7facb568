/*
 * Builds weighted quantile summaries: value-sorted entries that carry rmin and rmax (lower and
 * upper bounds on the weight of values below the entry, plus its own weight) and wmin (the entry's
 * own weight). WQSketch collects pushed pairs in queue_ and summarizes them into temp_.
 * push_summary then carries that summary up levels_ like a binary counter, pruning to limit_ and
 * merging with each occupied level. cut_values flushes the queue, merges every level into one
 * summary, prunes it and picks strictly increasing cut values, ending with one cut above the
 * largest value. set_combine merges two summaries by their rank bounds, and set_prune keeps
 * entries at evenly spaced ranks.
 */
#include "data/quantile_sketch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "panic.h"

namespace tervane::data {
namespace {

// Below 2^24 values float32 run counts and running sums are exact integers.
constexpr std::uint64_t kExactCountLimit = std::uint64_t{1} << 24;
// Both summaries at least this long: merge the two halves as independent streams.
constexpr std::size_t kTwoStreamMin = 256;
// The single cut of an empty summary, the margin added above the last value, and the amount by
// which the sampling goal is pushed past the total.
constexpr float kCutEps = 1e-5f;

// Values at or above 2^64, and NaN (which fails the comparison), map to the largest uint64.
std::uint64_t saturating_u64(double x) {
  if (!(x < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// One step of the merge of A and B.
inline void merge_step(MergeCursor& c, const Entry* a_data, const Entry* b_data, Entry* out) {
  const Entry& a = a_data[c.a_pos];
  const Entry& b = b_data[c.b_pos];
  // Equal values become one entry with summed bounds. Otherwise the smaller entry adds the other
  // side's prev (the rmin + wmin of the last entry taken from that side) to its rmin, and the
  // other side's next rmax - wmin to its rmax. Example: a = {rmin 0, rmax 2, wmin 2, value 1}, b
  // next = {0, 3, 3, value 2}, b_prev 0 gives {0, 2, 2, 1}.
  if (a.value == b.value) {
    out[c.out_pos++] = {a.rmin + b.rmin, a.rmax + b.rmax, a.wmin + b.wmin, a.value};
    c.a_prev = a.rmin + a.wmin;
    c.b_prev = b.rmin + b.wmin;
    ++c.a_pos;
    ++c.b_pos;
  } else if (a.value < b.value) {
    out[c.out_pos++] = {a.rmin + c.b_prev, a.rmax + (b.rmax - b.wmin), a.wmin, a.value};
    c.a_prev = a.rmin + a.wmin;
    ++c.a_pos;
  } else {
    out[c.out_pos++] = {b.rmin + c.a_prev, b.rmax + (a.rmax - a.wmin), b.wmin, b.value};
    c.b_prev = b.rmin + b.wmin;
    ++c.b_pos;
  }
}

// Upper bound of the weight of `side` below its entry at pos (all of it past the end).
inline float weight_below(std::span<const Entry> side, std::uint64_t pos) {
  // set_combine returns before merging when either side is empty, so back() is only reached on a
  // non-empty side.
  return pos < side.size() ? side[pos].rmax - side[pos].wmin : side.back().rmax;
}

bool has_nan(std::span<const Entry> s) {
  for (const Entry& e : s)
    if (std::isnan(e.value)) return true;
  return false;
}

// Makes rmin and rmax non-decreasing and rmax >= rmin + wmin.
void repair(std::span<Entry> s) {
  // Example: an rmin of 5 after an rmin of 6 becomes 6, and an rmax below rmin + wmin is raised to
  // that sum.
  float prev_rmin = 0.0f;
  float prev_rmax = 0.0f;
  for (Entry& e : s) {
    if (e.rmin < prev_rmin) e.rmin = prev_rmin;
    prev_rmin = e.rmin;
    if (e.rmax < prev_rmax) e.rmax = prev_rmax;
    if (e.rmax < e.rmin + e.wmin) e.rmax = e.rmin + e.wmin;
    prev_rmax = e.rmax;
  }
}

// The split merge: A[0..m) with B[0..k) and A[m..) with B[k..), where every B entry of the
// first part is below A[m].value and none of the second is. No value is equal across the
// split and the tail rule reads past the end points, so the output is the sequential one.
std::uint64_t merge_two_streams(std::span<const Entry> a, std::span<const Entry> b, Entry* out) {
  // a holds at least kTwoStreamMin entries here, so m >= 1 and a[m - 1] exists. partition_point
  // needs b ordered by value, which is why NaN summaries never take this path.
  const std::uint64_t m = a.size() / 2;
  const float pivot = a[m].value;
  const std::uint64_t k = static_cast<std::uint64_t>(
      std::partition_point(b.begin(), b.end(), [pivot](const Entry& e) { return e.value < pivot; }) -
      b.begin());
  MergeCursor c1;
  MergeCursor c2;
  c2.a_pos = m;
  c2.b_pos = k;
  c2.out_pos = m + k;
  // The second cursor starts with the prev values the sequential merge would hold after consuming
  // a[0..m) and b[0..k).
  c2.a_prev = a[m - 1].rmin + a[m - 1].wmin;
  c2.b_prev = k > 0 ? b[k - 1].rmin + b[k - 1].wmin : 0.0f;
  const Entry* ad = a.data();
  const Entry* bd = b.data();
  // The two cursors step alternately while all four ranges still have entries, and finish
  // completes each. c2 writes from m + k. c1 writes at most m + k entries, fewer when equal values
  // merge into one, so the memmove closes that gap.
  while (c1.a_pos < m && c1.b_pos < k && c2.a_pos < a.size() && c2.b_pos < b.size()) {
    merge_step(c1, ad, bd, out);
    merge_step(c2, ad, bd, out);
  }
  MergeCursor::finish(c1, a, b, m, k, out);
  MergeCursor::finish(c2, a, b, a.size(), b.size(), out);
  const std::uint64_t second = c2.out_pos - (m + k);
  if (c1.out_pos != m + k) std::memmove(out + c1.out_pos, out + m + k, second * sizeof(Entry));
  return c1.out_pos + second;
}

}  // namespace

// eps is 1 / (2 * min(n, max_bin)). The size is the first ceil(level / eps) + 1, capped at n, that
// covers n in 2^level halvings. Example: n = 1000 and max_bin = 256 give eps = 1/512. Level 1
// gives 513, which is at least ceil(1000 / 2) = 500, so the result is 513. n = 0 gives 1.
std::uint64_t limit_size(std::uint64_t n, std::uint64_t max_bin) {
  if (n == 0) return 1;
  const double eps = (1.0 / static_cast<double>(std::min(n, max_bin))) * 0.5;
  for (std::uint64_t level = 1;; ++level) {
    std::uint64_t size = saturating_u64(std::ceil(static_cast<double>(level) / eps));
    size = size == std::numeric_limits<std::uint64_t>::max() ? size : size + 1;
    size = std::min(n, size);
    // size * 2^level >= n, without overflow.
    if (level >= 64) return size;
    // ceil(n / 2^level) without forming 2^level * size.
    const std::uint64_t needed = (n >> level) + ((n & ((std::uint64_t{1} << level) - 1)) != 0);
    if (size >= needed) return size;
  }
}

// Merges until one side reaches its end bound, then copies the rest of the other side. Those
// entries gain the consumed side's prev as lower bound and weight_below of the stopped side as
// upper bound. The end bounds let the first cursor of the split merge stop at the split point.
void MergeCursor::finish(MergeCursor& c, std::span<const Entry> a, std::span<const Entry> b,
                         std::uint64_t a_end, std::uint64_t b_end, Entry* out) {
  TERVANE_CHECK(a_end <= a.size() && b_end <= b.size(), "merge end beyond its summary");
  while (c.a_pos < a_end && c.b_pos < b_end) merge_step(c, a.data(), b.data(), out);
  if (c.a_pos < a_end) {
    const float below = weight_below(b, c.b_pos);
    for (; c.a_pos < a_end; ++c.a_pos) {
      const Entry& e = a[c.a_pos];
      out[c.out_pos++] = {e.rmin + c.b_prev, e.rmax + below, e.wmin, e.value};
      c.a_prev = e.rmin + e.wmin;
    }
  }
  if (c.b_pos < b_end) {
    const float below = weight_below(a, c.a_pos);
    for (; c.b_pos < b_end; ++c.b_pos) {
      const Entry& e = b[c.b_pos];
      out[c.out_pos++] = {e.rmin + c.a_prev, e.rmax + below, e.wmin, e.value};
      c.b_prev = e.rmin + e.wmin;
    }
  }
}

// When one side is empty the other is taken as it is. The merged result is repaired and swapped
// into target, so scratch afterwards holds target's old storage.
void set_combine(Summary& target, std::span<const Entry> other, Summary& scratch) {
  if (other.empty()) return;
  if (target.empty()) {
    target.assign(other.begin(), other.end());
    return;
  }
  const std::span<const Entry> a(target);
  scratch.resize(a.size() + other.size());
  std::uint64_t n = 0;
  if (a.size() >= kTwoStreamMin && other.size() >= kTwoStreamMin && !has_nan(a) &&
      !has_nan(other)) {
    n = merge_two_streams(a, other, scratch.data());
  } else {
    MergeCursor c;
    MergeCursor::finish(c, a, other, a.size(), other.size(), scratch.data());
    n = c.out_pos;
  }
  scratch.resize(n);
  repair(scratch);
  target.swap(scratch);
}

// Summaries of maxsize or fewer entries are left as they are. With maxsize 1 or 2 only the first
// entry, or the first and last, survive.
void set_prune(Summary& s, std::uint64_t maxsize, Summary& scratch) {
  const std::uint64_t len = s.size();
  if (len <= maxsize) return;
  if (maxsize <= 2) {
    const Entry first = s.front();
    const Entry last = s.back();
    s.clear();
    if (maxsize >= 1) s.push_back(first);
    if (maxsize == 2) s.push_back(last);
    return;
  }
  const Entry* e = s.data();
  const float begin = e[0].rmax;
  const float range = e[len - 1].rmin - begin;
  // The maxsize - 2 inner targets are evenly spaced between e[0].rmax and e[len - 1].rmin. Each
  // doubled target is compared with an entry's rmin + rmax, twice its rank midpoint. Example:
  // maxsize 4 gives targets at begin + range/3 and begin + 2*range/3.
  const auto n = static_cast<float>(maxsize - 1);
  scratch.resize(maxsize);
  Entry* out = scratch.data();
  std::uint64_t kept = 0;
  out[kept++] = e[0];
  std::uint64_t last_kept = 0;
  std::uint64_t i = 1;
  for (std::uint64_t k = 1; k + 1 <= maxsize - 1; ++k) {
    const float dx2 = 2.0f * (begin + (range * static_cast<float>(k)) / n);
    while (i < len - 1 && dx2 >= e[i + 1].rmin + e[i + 1].rmax) ++i;
    // Once the scan reaches the last entry no inner target is left to place, and the last entry is
    // appended after the loop.
    if (i == len - 1) break;
    const std::uint64_t candidate =
        dx2 < (e[i].rmin + e[i].wmin) + (e[i + 1].rmax - e[i + 1].wmin) ? i : i + 1;
    // Two targets can pick the same entry, and it is kept once.
    if (candidate != last_kept) {
      out[kept++] = e[candidate];
      last_kept = candidate;
    }
  }
  if (last_kept != len - 1) out[kept++] = e[len - 1];
  scratch.resize(kept);
  s.swap(scratch);
}

// pairs must be sorted by value. Sums are taken in double. Up to max_bin distinct values, each
// value becomes one exact entry holding its summed weight.
void summarize_sorted(std::span<const WeightedValue> pairs, std::uint64_t max_bin, Summary& out) {
  out.clear();
  if (pairs.empty()) return;
  double total = 0.0;
  std::uint64_t distinct = 1;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    total += pairs[i].weight;
    if (i > 0 && pairs[i].value != pairs[i - 1].value) ++distinct;
  }
  if (distinct <= max_bin) {
    double rmin = 0.0;
    std::size_t i = 0;
    while (i < pairs.size()) {
      const float v = pairs[i].value;
      double w = 0.0;
      for (; i < pairs.size() && pairs[i].value == v; ++i) w += pairs[i].weight;
      out.push_back({static_cast<float>(rmin), static_cast<float>(rmin + w), static_cast<float>(w), v});
      rmin += w;
    }
    return;
  }
  auto append = [&out](double rmin, double rmax, double w, float v) {
    // Keeps entries strictly increasing in value, so a value already emitted is never appended
    // twice.
    if (out.empty() || v > out.back().value)
      out.push_back({static_cast<float>(rmin), static_cast<float>(rmax), static_cast<float>(w), v});
  };
  double goal = 0.0;
  double rmin = 0.0;
  float current = pairs[0].value;
  double w = pairs[0].weight;
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const float v = pairs[i].value;
    const double x = pairs[i].weight;
    if (v == current) {
      w += x;
      continue;
    }
    const double rmax = rmin + w;
    // An entry is emitted when its rmax reaches the goal, which steps by total / max_bin and is
    // rounded to float. Example: total 10 and max_bin 4 give goals 0, 2.5, 5 and 7.5. After
    // max_bin entries the goal moves past the total, so only the final append can add more.
    if (out.size() < max_bin && rmax >= goal) {
      append(rmin, rmax, w, current);
      if (out.size() == max_bin) {
        goal = 2.0 * total + static_cast<double>(kCutEps);
      } else {
        goal = static_cast<double>(static_cast<float>(
            total * static_cast<double>(out.size()) / static_cast<double>(max_bin)));
      }
    }
    rmin = rmax;
    w = x;
    current = v;
  }
  append(rmin, rmin + w, w, current);
}

WQSketch::WQSketch(std::uint64_t max_bin, std::uint64_t present_count, bool unit_weights,
                   SketchBuffers& buffers)
    : buffers_(buffers),
      max_bin_(max_bin),
      limit_(limit_size(present_count, max_bin)),
      unit_weights_(unit_weights) {
  // limit_ comes from the present count, and the queue reserves at most twice limit_.
  queue_.reserve(std::min<std::uint64_t>(present_count, 2 * limit_));
}

void WQSketch::push_sorted(std::span<const WeightedValue> pairs) {
  // An empty batch clears temp_ and pushes nothing up the levels.
  if (pairs.empty()) {
    temp_.clear();
    return;
  }
  // Only non-zero weights count toward n_weighted_, which cut_values uses to size the final
  // summary.
  for (const WeightedValue& p : pairs) n_weighted_ += p.weight != 0.0f ? 1 : 0;
  summarize_sorted(pairs, max_bin_, temp_);
  push_summary();
}

void WQSketch::summarize_unit_queue() {
  // The sorted keys are read back from key_buf. Runs of equal values become entries whose weight
  // is the run length, counted in float; that count is exact only while counts stay below
  // kExactCountLimit, which flush_queue checks before taking this path.
  std::vector<std::uint32_t>& keys = buffers_.key_buf;
  radix_sort_value_keys(queue_, keys, buffers_.key_tmp, buffers_.key_counts);
  const std::size_t n = keys.size();
  temp_.resize(n);
  Entry* out = temp_.data();
  std::size_t m = 0;
  float running = 0.0f;
  std::size_t i = 0;
  while (i < n) {
    const float v = key_to_float(keys[i]);
    float count = 1.0f;
    for (++i; i < n && key_to_float(keys[i]) == v; ++i) count += 1.0f;
    out[m++] = {running, running + count, count, v};
    running = running + count;
  }
  temp_.resize(m);
}

void WQSketch::summarize_pair_queue() {
  // The radix sort runs only for unit-weight sketches under the exact-count limit. Any other queue
  // is comparison-sorted, and the weights of equal values are summed.
  if (unit_weights_ && n_weighted_ < kExactCountLimit) {
    if (queue_.size() > 1) radix_sort_pairs(queue_, buffers_.pair_buf, buffers_.pair_counts);
  } else {
    comparison_sort_pairs(queue_);
  }
  const std::size_t n = queue_.size();
  temp_.resize(n);
  Entry* out = temp_.data();
  const WeightedValue* q = queue_.data();
  std::size_t m = 0;
  float running = 0.0f;
  std::size_t i = 0;
  while (i < n) {
    const float v = q[i].value;
    float w = 0.0f;
    for (; i < n && q[i].value == v; ++i) w += q[i].weight;
    out[m++] = {running, running + w, w, v};
    running = running + w;
  }
  temp_.resize(m);
}

void WQSketch::flush_queue() {
  temp_.clear();
  if (!queue_.empty()) {
    // The key-only path is taken only when every queued weight is exactly 1.
    const bool all_unit =
        unit_weights_ && n_weighted_ < kExactCountLimit &&
        std::all_of(queue_.begin(), queue_.end(), [](const WeightedValue& p) { return p.weight == 1.0f; });
    if (all_unit) {
      summarize_unit_queue();
    } else {
      summarize_pair_queue();
    }
    queue_.clear();
  }
  // Runs even for an empty queue, and then carries an empty temp_.
  push_summary();
}

void WQSketch::push_summary() {
  // Level i is pruned and merged with temp_. The merged summary stays at level i when it fits
  // limit_, and otherwise is carried to level i + 1, adding a level when the top is reached. No
  // level is left holding more than limit_ entries.
  if (levels_.empty()) levels_.emplace_back();
  for (std::size_t i = 0;; ++i) {
    set_prune(temp_, limit_, merge_buf_);
    set_combine(temp_, levels_[i], merge_buf_);
    levels_[i].clear();
    if (temp_.size() <= limit_) {
      levels_[i].swap(temp_);
      return;
    }
    if (i + 1 == levels_.size()) levels_.emplace_back();
  }
}

void WQSketch::cut_values(std::vector<float>& out) {
  // c is sized from the non-zero weights counted, which can be fewer than the present count that
  // sized limit_.
  const std::uint64_t c = limit_size(n_weighted_, max_bin_);
  flush_queue();
  // s takes temp_'s storage and starts empty. Each level is merged in and pruned to the larger of
  // limit_ and c, and the whole is then pruned to c.
  Summary s = std::move(temp_);
  s.clear();
  const std::uint64_t level_size = std::max(limit_, c);
  for (const Summary& level : levels_) {
    set_combine(s, level, merge_buf_);
    set_prune(s, level_size, merge_buf_);
  }
  set_prune(s, c, merge_buf_);
  const std::size_t n = s.size();
  if (n == 0) {
    out.push_back(kCutEps);
    return;
  }
  const float first = s[0].value;
  std::size_t g = 0;
  while (g < n && !(s[g].value > first)) ++g;
  // With room for every entry, each value above the minimum becomes a cut.
  if (max_bin_ >= n) {
    for (std::size_t i = g; i < n; ++i) out.push_back(s[i].value);
  } else if (max_bin_ >= 2) {
    // max_bin - 1 rank targets are placed at total * i / max_bin, each taking the nearer of two
    // neighbouring entries. Example: max_bin 4 and total 100 give targets 25, 50 and 75. A
    // candidate not above the last cut is replaced by the next larger value, which keeps the cuts
    // strictly increasing. The loop stops when no larger value remains.
    const double total = s[n - 1].rmax;
    const auto bins = static_cast<double>(max_bin_);
    float last = first;
    std::size_t m = 0;
    for (std::uint64_t i = 1; i < max_bin_; ++i) {
      const double dx2 = 2.0 * (total * static_cast<double>(i) / bins);
      while (m < n - 2 && dx2 >= static_cast<double>(s[m + 1].rmin + s[m + 1].rmax)) ++m;
      const float split = (s[m].rmin + s[m].wmin) + (s[m + 1].rmax - s[m + 1].wmin);
      const float candidate = dx2 < static_cast<double>(split) ? s[m].value : s[m + 1].value;
      if (candidate > last) {
        out.push_back(candidate);
        last = candidate;
        while (g < n && !(s[g].value > candidate)) ++g;
      } else {
        while (g < n && !(s[g].value > last)) ++g;
        if (g == n) break;
        last = s[g].value;
        out.push_back(last);
      }
    }
  }
  // The closing cut lies above the largest value. Example: v = 3 gives 6.00001, and v = -2 gives
  // 0.00001.
  const float v = s[n - 1].value;
  out.push_back(v + (std::fabs(v) + kCutEps));
}

}  // namespace tervane::data
