#pragma once
// The score order and the query ranges that the ranking metrics, the curve metrics and
// the ranking objectives share.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "data/meta_info.h"

namespace tervane::objective {

// Sort key of a score for the descending ranking order: ordinary comparison between
// numbers (-0 and +0 tie), the float32 total order as soon as a NaN is involved. Larger
// keys rank first.
std::uint32_t rank_key(float score);
// Ascending key of the float32 total order (-0 below +0, negative NaN first).
std::uint32_t total_order_key(float value);

// Indices 0..n-1 by descending score, ties in index order. From 32768 scores on a pool
// of two or more threads the sort runs in parallel; every variant gives the same order.
std::vector<std::uint64_t> argsort_desc(std::span<const float> scores);
std::vector<std::uint64_t> argsort_desc_by(std::uint64_t count,
                                           const std::function<float(std::uint64_t)>& key);
// Indices 0..n-1 by ascending total order of the values, ties in index order.
std::vector<std::uint64_t> argsort_total_asc(std::span<const float> values);

// argsort_desc of a short slice on the calling thread, into reused buffers (the ranking
// objectives sort once per query). `keys` is scratch.
void argsort_desc_into(std::span<const float> scores, std::vector<std::uint64_t>& order,
                       std::vector<std::uint64_t>& keys);

// The non-empty ranges between consecutive group pointers when the pointers start at 0,
// end at n_rows and never decrease; otherwise the single range [0, n_rows) (none for 0).
std::vector<data::GroupRange> group_ranges(std::uint64_t n_rows, const data::GroupInfo* groups);

}  // namespace tervane::objective
