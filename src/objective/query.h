#pragma once
// What the ranking objectives share: the split of a gradient buffer into queries, the
// per-query parallel loop, and the label, group and weight checks before training.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/meta_info.h"
#include "grad_pair.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::objective {

// One query: its index in the query list, its first row and its cells.
struct QuerySlice {
  std::uint64_t index = 0;
  std::uint64_t first = 0;
  std::span<GradPair> out;
};

// The queries of `ranges` over `out`; a range past the end of the cells panics.
std::vector<QuerySlice> query_slices(std::span<const data::GroupRange> ranges,
                                     std::span<GradPair> out);

inline constexpr std::size_t kParallelQueryCells = 4096;
// Queries handed to one parallel task, each task with its own scratch.
inline constexpr std::size_t kQueriesPerTask = 16;

// Runs fn(scratch, slice) for every query: in parallel from 4096 cells over two or more
// queries on a pool of two or more threads, else in query order. Each query writes only
// its own cells, so the result never depends on the thread count.
template <class MakeScratch, class Fn>
void for_each_query(std::span<const QuerySlice> queries, std::size_t n_cells,
                    MakeScratch&& make_scratch, Fn&& fn) {
  if (n_cells >= kParallelQueryCells && queries.size() >= 2 &&
      parallel::current_num_threads() >= 2) {
    parallel::parallel_for(0, queries.size(), kQueriesPerTask,
                           [&](std::size_t lo, std::size_t hi) {
                             auto scratch = make_scratch();
                             for (std::size_t q = lo; q < hi; ++q) fn(scratch, queries[q]);
                           });
    return;
  }
  auto scratch = make_scratch();
  for (const QuerySlice& q : queries) fn(scratch, q);
}

// How a ranking objective reads its labels.
enum class RankLabels : std::uint8_t {
  NonNegative,   // rank:pairwise, rank:map: only labels below 0 fail (NaN passes)
  Grade,         // rank:ndcg: 0 <= label <= 31, fractions allowed
  WholeGrade,    // rank:xendcg: a whole number in 0..31
};

// The checks before training, in order: layout, one label column, label domain, query
// groups present, groups a partition of the rows into non-empty queries, one weight per
// query. Throws the first failure (InvalidData).
void validate_ranking_info(const data::MetaInfo& info, RankLabels labels);

}  // namespace tervane::objective
