#pragma once
// Fold schemes: shuffled k-fold splits, forward-chaining (expanding-window) splits with a gap
// before each test block, and purged forward folds over per-row decision and label-end times.
// Index lists are 64-bit, so the Python layer hands them to NumPy as int64 arrays unchanged.
#include <cstdint>
#include <span>
#include <vector>

#include "data/uninit_vector.h"

namespace tervane::training::cv {

// Sized in full before it is filled, so it needs no zeroing pass.
using IndexList = data::UninitVector<std::uint64_t>;

struct Fold {
  IndexList train;  // row indices
  IndexList test;

  // Buckets dealt from a seeded shuffle; each fold tests one bucket and trains on the others
  // in bucket order. Indices keep their dealt order.
  static std::vector<Fold> k_fold(std::uint64_t n_rows, std::uint64_t nfold, std::uint64_t seed);

  // The last n_splits blocks of n_rows / (n_splits + 1) rows are the test blocks; each trains
  // on every row before its block but the last `gap`.
  static std::vector<Fold> forward_chaining(std::uint64_t n_rows, std::uint64_t n_splits, std::uint64_t gap);

  // `blocks` test blocks over the last distinct decision times, each training on the rows
  // decided before its start whose labels are known by then.
  static std::vector<Fold> purged_forward(std::span<const std::int64_t> decision_at,
                                          std::span<const std::int64_t> label_end, double validation_fraction,
                                          std::uint64_t blocks, std::uint64_t min_train);
};

// A fold's rows as the cross-validation reads them: borrowed, from a Fold or a caller's arrays.
struct FoldRows {
  std::span<const std::uint64_t> train;
  std::span<const std::uint64_t> test;
};

std::vector<FoldRows> rows_of(std::span<const Fold> folds);

}  // namespace tervane::training::cv
