#include "tree/builder/sorted_columns.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/float_sort.h"
#include "panic.h"
#include "parallel/parallel.h"

namespace tervane::tree::builder::exact {
namespace {

// A key whose unsigned order is `<` on floats with -0 equal to +0 and every NaN last.
std::uint32_t value_key(float v) {
  if (v == 0.0f) return data::float_key(0.0f);
  if (std::isnan(v)) return 0xFFFFFFFFu;
  return data::float_key(v);
}

}  // namespace

void sort_column(std::span<const std::uint32_t> rows, std::span<const float> values,
                 std::span<std::uint32_t> out_rows, std::span<float> out_values) {
  const std::size_t n = rows.size();
  TERVANE_CHECK(values.size() == n && out_rows.size() == n && out_values.size() == n,
                "sorted column buffers differ in length");
  // (key, position) packed so that one unsigned sort orders by value, then by position,
  // which is the stable order since the input rows ascend.
  std::vector<std::uint64_t> packed(n);
  for (std::size_t i = 0; i < n; ++i) {
    packed[i] = (std::uint64_t{value_key(values[i])} << 32) | static_cast<std::uint32_t>(i);
  }
  std::sort(packed.begin(), packed.end());
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::uint32_t>(packed[i]);
    out_rows[i] = rows[at];
    out_values[i] = values[at];
  }
}

SortedColumns SortedColumns::from_dmatrix(const data::DMatrix& matrix) {
  const data::CscMatrix csc = matrix.to_csc();
  SortedColumns out;
  out.col_ptr = csc.col_ptr;
  out.n_rows = csc.n_rows;
  out.rows.resize(csc.row_idx.size());
  out.values.resize(csc.values.size());
  parallel::parallel_for(0, csc.n_cols, 1, [&](std::size_t f, std::size_t) {
    const std::uint64_t lo = csc.col_ptr[f];
    const std::uint64_t n = csc.col_ptr[f + 1] - lo;
    sort_column({csc.row_idx.data() + lo, n}, {csc.values.data() + lo, n},
                {out.rows.data() + lo, n}, {out.values.data() + lo, n});
  });
  return out;
}

}  // namespace tervane::tree::builder::exact
