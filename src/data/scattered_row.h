#pragma once
// ScatteredRow: the rows of a CSR matrix spread one at a time over dense cells, a fixed
// number per slot of a ColumnSlots, so that a reader looks a column's slot up instead of
// searching the row's entries. Only the columns with slots have cells, so the table is as
// large as the columns read, whatever the declared width; loading the next row resets only
// the cells the last one set, so a row costs its stored entries.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/column_slots.h"
#include "data/dmatrix.h"
#include "panic.h"

namespace tervane::data {

// put(column, value) for each stored entry of a CSR row, the value absent when it matches
// the marker; last entry first, so that a column listed twice ends with its first value,
// as DMatrix::get finds it.
template <class Put>
void for_each_stored(const DMatrix& m, const CsrStorage& csr, std::uint64_t row, Put&& put) {
  const float missing = m.missing();
  for (std::uint64_t k = csr.indptr[row + 1]; k-- > csr.indptr[row];) {
    const float x = csr.values[k];
    put(csr.indices[k], matches_missing(x, missing) ? std::nullopt : std::optional<float>(x));
  }
}

template <class Cell>
class ScatteredRow {
 public:
  // Panics unless the matrix is CSR. The matrix and the slots must outlive the row.
  ScatteredRow(const DMatrix& m, const ColumnSlots& slots, std::uint64_t cells_per_slot, Cell absent)
      : matrix_(&m), csr_(std::get_if<CsrStorage>(&m.storage())), slots_(&slots), per_slot_(cells_per_slot),
        absent_(absent) {
    TERVANE_CHECK(csr_ != nullptr && per_slot_ != 0, "scattered rows read a CSR matrix");
  }

  // The cells of row `row` < n_rows: slot s's at [s * cells_per_slot, ...), written by
  // put(pointer to them, value or absent) for each stored entry of a column with a slot,
  // `absent` elsewhere. Valid until the next load.
  template <class Put>
  std::span<const Cell> load(std::uint64_t row, Put&& put) {
    TERVANE_CHECK(row < matrix_->n_rows(), "scattered row beyond the matrix");
    if (cells_.size() != slots_->size() * per_slot_) cells_.assign(slots_->size() * per_slot_, absent_);
    for (const std::uint32_t s : set_) {
      Cell* c = cells_.data() + s * per_slot_;
      for (std::uint64_t j = 0; j < per_slot_; ++j) c[j] = absent_;
    }
    set_.clear();
    for_each_stored(*matrix_, *csr_, row, [&](std::uint32_t col, std::optional<float> v) {
      const std::uint32_t s = slots_->slot(col);
      if (s == ColumnSlots::kNone) return;
      put(cells_.data() + s * per_slot_, v);
      set_.push_back(s);
    });
    return cells_;
  }

 private:
  const DMatrix* matrix_;
  const CsrStorage* csr_;
  const ColumnSlots* slots_;
  std::uint64_t per_slot_;
  Cell absent_;
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> set_;  // slots the loaded row set
};

}  // namespace tervane::data
