#pragma once
// transpose_dense: a full row-major matrix into feature-major (column-major) order, for the
// float values of a dense DMatrix and the 16- and 32-bit codes of a dense binned index.
#include <cstdint>
#include <span>

#include "data/uninit_vector.h"

namespace tervane::data {

// Output column c is the n_rows values from c * n_rows. `rows` holds at least
// n_rows * n_cols values (a shorter slice is a broken invariant). Runs on the caller's pool
// above 65535 values; the result does not depend on the path. Defined for float,
// std::uint16_t and std::uint32_t.
template <class T>
UninitVector<T> transpose_dense(std::span<const T> rows, std::uint64_t n_rows, std::uint64_t n_cols);

}  // namespace tervane::data
