/*
 * Turns floats into 32-bit keys whose unsigned order follows the float order, and sorts indices by
 * those keys with ties broken by index. The descending sorts invert the key, so one ascending sort
 * serves both directions. Key and index are packed into one 64-bit word when the index fits, which
 * makes every element distinct; argsort_desc_into does the same packing into caller buffers for
 * short queries. group_ranges turns group pointers into query ranges.
 */
#include "objective/rank_order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "parallel/parallel.h"

namespace tervane::objective {
namespace {

constexpr std::size_t kParallelSort = 32768;
constexpr std::size_t kSortChunk = 2000;

// Every element is distinct (the index is part of it), so any sort gives the one
// stable order; the parallel form sorts fixed chunks and merges neighbours level by level.
template <class T>
void sort_distinct(std::vector<T>& items) {
  const std::size_t n = items.size();
  if (n < kParallelSort || parallel::current_num_threads() < 2) {
    std::sort(items.begin(), items.end());
    return;
  }
  parallel::parallel_for(0, n, kSortChunk, [&](std::size_t lo, std::size_t hi) {
    std::sort(items.begin() + lo, items.begin() + hi);
  });
  std::vector<T> tmp(n);
  // Each pass merges pairs of sorted runs of length width into runs of twice that length; mid is
  // clamped to hi, so a trailing range no longer than width is copied unchanged into tmp by a
  // merge with an empty right half.
  for (std::size_t width = kSortChunk; width < n; width *= 2) {
    parallel::parallel_for(0, n, 2 * width, [&](std::size_t lo, std::size_t hi) {
      const std::size_t mid = std::min(lo + width, hi);
      std::merge(items.begin() + lo, items.begin() + mid, items.begin() + mid,
                 items.begin() + hi, tmp.begin() + lo);
    });
    // After the swap items holds the merged runs and the old buffer becomes the next pass's
    // output.
    items.swap(tmp);
  }
}

// Sorts indices by an ascending 32-bit key, ties by index.
std::vector<std::uint64_t> sort_by_keys(std::uint64_t n,
                                        const std::function<std::uint32_t(std::uint64_t)>& key) {
  std::vector<std::uint64_t> order(n);
  // With at most 2^32 indices the largest index fits in 32 bits, so one integer comparison orders
  // by key, then index; e.g. key 5 and index 3 pack to 0x0000000500000003.
  if (n <= (std::uint64_t{1} << 32)) {
    // Key in the high word, index in the low word.
    std::vector<std::uint64_t> packed(n);
    for (std::uint64_t i = 0; i < n; ++i) packed[i] = (std::uint64_t{key(i)} << 32) | i;
    sort_distinct(packed);
    for (std::uint64_t i = 0; i < n; ++i) order[i] = packed[i] & 0xFFFFFFFFu;
    return order;
  }
  // Beyond that the index needs its own field; pairs compare by key, then index, giving the same
  // order with more memory.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs(n);
  for (std::uint64_t i = 0; i < n; ++i) pairs[i] = {key(i), i};
  sort_distinct(pairs);
  for (std::uint64_t i = 0; i < n; ++i) order[i] = pairs[i].second;
  return order;
}

}  // namespace

std::uint32_t total_order_key(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // Negative floats have the sign bit set: inverting every bit reverses their order and puts them
  // below the positives, which gain the sign bit. E.g. 1.0f (0x3F800000) maps to 0xBF800000 and
  // -1.0f (0xBF800000) to 0x407FFFFF, so -1 sorts first.
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

std::uint32_t rank_key(float score) {
  // -0 compares equal to 0, so it is replaced by +0 and both share one key; NaN fails the
  // comparison and keeps its own key.
  return total_order_key(score == 0.0f ? 0.0f : score);  // -0 ties +0
}

std::vector<std::uint64_t> argsort_desc(std::span<const float> scores) {
  // The inverted key turns the ascending sort into descending score, while equal scores still go
  // by ascending index.
  return sort_by_keys(scores.size(), [&](std::uint64_t i) { return ~rank_key(scores[i]); });
}

std::vector<std::uint64_t> argsort_desc_by(std::uint64_t count,
                                           const std::function<float(std::uint64_t)>& key) {
  return sort_by_keys(count, [&](std::uint64_t i) { return ~rank_key(key(i)); });
}

std::vector<std::uint64_t> argsort_total_asc(std::span<const float> values) {
  return sort_by_keys(values.size(), [&](std::uint64_t i) { return total_order_key(values[i]); });
}

void argsort_desc_into(std::span<const float> scores, std::vector<std::uint64_t>& order,
                       std::vector<std::uint64_t>& keys) {
  const std::size_t n = scores.size();
  if (n > 0xFFFFFFFFu) {  // the index no longer fits beside the key
    order = argsort_desc(scores);
    return;
  }
  keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = (std::uint64_t{~rank_key(scores[i])} << 32) | static_cast<std::uint32_t>(i);
  }
  // Under 21 rows an insertion sort over the packed words; since every word is distinct, both
  // branches give the same order.
  if (n < 21) {
    for (std::size_t i = 1; i < n; ++i) {  // insertion sort: cheapest for short queries
      const std::uint64_t v = keys[i];
      std::size_t j = i;
      for (; j > 0 && keys[j - 1] > v; --j) keys[j] = keys[j - 1];
      keys[j] = v;
    }
  } else {
    std::sort(keys.begin(), keys.end());
  }
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i] & 0xFFFFFFFFu;
}

std::vector<data::GroupRange> group_ranges(std::uint64_t n_rows, const data::GroupInfo* groups) {
  std::vector<data::GroupRange> ranges;
  if (groups != nullptr) {
    const std::vector<std::uint64_t>& p = groups->group_ptr;
    // is_sorted allows equal neighbours, so empty groups pass this check and are skipped below;
    // e.g. pointers 0,2,2,5 give [0,2) and [2,5).
    const bool valid = !p.empty() && p.front() == 0 && p.back() == n_rows &&
                       std::is_sorted(p.begin(), p.end());
    if (valid) {
      for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (p[i] < p[i + 1]) ranges.push_back({p[i], p[i + 1]});
      }
      return ranges;
    }
  }
  // Absent or inconsistent pointers fall back to treating all rows as one query.
  if (n_rows > 0) ranges.push_back({0, n_rows});
  return ranges;
}

}  // namespace tervane::objective
