#pragma once
// DMatrix: n_rows x n_cols float32 cells, dense row-major or CSR, in reference-counted buffers
// that copies share, with a marker for absent cells, a type byte per column and the meta
// information (labels, weights, margins, groups, bounds, feature weights).
//
// A copy of a DMatrix shares the cells and copies the meta vectors. Meta setters consume the
// matrix (call them on an rvalue) and return it; they throw TervaneError and then leave the
// matrix as it was.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "data/meta_info.h"
#include "data/shared_buffer.h"
#include "data/uninit_vector.h"

namespace tervane::data {

struct DenseStorage {
  SharedBuffer<float> values;  // n_rows * n_cols, row-major
};

struct CsrStorage {
  SharedBuffer<std::uint64_t> indptr;  // n_rows + 1 offsets
  SharedBuffer<std::uint32_t> indices;  // column per stored cell; distinct within a row
  SharedBuffer<float> values;           // one per stored cell
};

using Storage = std::variant<DenseStorage, CsrStorage>;

// Column-major copy of the present cells; each column's rows ascend.
struct CscMatrix {
  std::vector<std::uint64_t> col_ptr;  // n_cols + 1, starting at 0
  UninitVector<std::uint32_t> row_idx;
  UninitVector<float> values;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
};

struct LabelBounds {
  std::vector<float> lower;
  std::vector<float> upper;
};

// Group sizes of a row selection, or the reason it breaks a query group.
struct GroupSelection {
  std::vector<std::uint64_t> sizes;
  std::string error;  // empty when every group stays whole
};

// Dense work of at least this many values runs on the pool (when it has several threads),
// in chunks of kDenseValueChunk values; below it, on the calling thread.
inline constexpr std::size_t kDenseParallelValues = std::size_t{1} << 22;
inline constexpr std::size_t kDenseValueChunk = std::size_t{1} << 18;
// CSR entries are checked and converted on the pool from this many on.
inline constexpr std::size_t kCsrParallelEntries = 2 * kDenseValueChunk;

// A NaN marker matches every NaN; otherwise matching is equality (so 0 matches -0).
inline bool matches_missing(float value, float missing) {
  return missing != missing ? value != value : value == missing;
}

class DMatrix {
 public:
  // No checks; feature types 0, no meta information, one target, NaN marker.
  DMatrix(std::uint64_t n_rows, std::uint64_t n_cols, Storage storage);

  // Adopts the vector without copying.
  static DMatrix from_dense_vec(std::vector<float>&& values, std::uint64_t n_rows,
                                std::uint64_t n_cols);
  // Copies the values (in parallel for large inputs), checks the copy and keeps `missing`
  // as the marker. The values are read once, so they may be memory that another thread
  // writes meanwhile: what is checked is what is stored.
  static DMatrix from_dense_with_missing(std::span<const float> values, std::uint64_t n_rows,
                                         std::uint64_t n_cols, float missing);
  // Adopts the three vectors without copying; n_rows = indptr.size() - 1.
  static DMatrix from_csr(std::vector<std::uint64_t>&& indptr, std::vector<std::uint32_t>&& indices,
                          std::vector<float>&& values, std::uint64_t n_cols);
  static DMatrix from_csr(SharedBuffer<std::uint64_t> indptr, SharedBuffer<std::uint32_t> indices,
                          SharedBuffer<float> values, std::uint64_t n_cols);

  std::uint64_t n_rows() const noexcept { return n_rows_; }
  std::uint64_t n_cols() const noexcept { return n_cols_; }
  const Storage& storage() const noexcept { return storage_; }
  bool is_dense() const noexcept { return std::holds_alternative<DenseStorage>(storage_); }
  float missing() const noexcept { return missing_; }
  std::uint64_t n_targets() const noexcept { return n_targets_; }
  const std::vector<std::uint8_t>& feature_types() const noexcept { return feature_types_; }
  const std::optional<std::vector<float>>& labels() const noexcept { return labels_; }
  const std::optional<LabelBounds>& label_bounds() const noexcept { return label_bounds_; }
  const std::optional<std::vector<float>>& weights() const noexcept { return weights_; }
  const std::optional<std::vector<float>>& base_margin() const noexcept { return base_margin_; }
  const std::optional<GroupInfo>& groups() const noexcept { return groups_; }
  const std::optional<std::vector<float>>& feature_weights() const noexcept {
    return feature_weights_;
  }

  // The cell's value, or absent (outside the shape, not stored, or matching the marker).
  std::optional<float> get(std::uint64_t row, std::uint64_t col) const;

  // A copy with the same meta information and feature types over new cells of the same
  // shape, whose marker is `missing`.
  DMatrix with_storage(Storage storage, float missing) const;

  // Writable dense cells, copied first when another matrix shares them; absent for CSR.
  std::optional<std::span<float>> dense_values_mut();

  // Column-major copy of the present cells; throws InvalidData past 2^32 rows.
  CscMatrix to_csc() const;

  // The borrowed view for objectives and metrics; copies nothing.
  MetaInfo info() const;

  // Meta setters (meta_info.cpp). Each validates against the shape and replaces one field.
  DMatrix with_weights(std::span<const float> weights) &&;
  DMatrix with_base_margin(std::span<const float> base_margin) &&;
  DMatrix with_group_sizes(std::span<const std::uint64_t> sizes) &&;
  DMatrix with_label_bounds(std::span<const float> lower, std::span<const float> upper) &&;
  DMatrix with_label_matrix(std::span<const float> labels, std::uint64_t n_targets) &&;
  DMatrix with_feature_types(std::span<const std::uint8_t> types) &&;
  DMatrix with_group_weights(std::span<const float> group_weights) &&;
  DMatrix with_feature_weights(std::span<const float> feature_weights) &&;

  // Row selection (row_selection.cpp): cells and per-row meta follow the listed rows.
  DMatrix select_rows(std::span<const std::uint64_t> rows) const;
  // Absent without groups; otherwise the selection's group sizes or why it splits a group.
  std::optional<GroupSelection> selected_group_sizes(std::span<const std::uint64_t> rows) const;

  // Column selection (column_selection.cpp). The columns holding at least one present cell,
  // ascending.
  // With `most`, the sweep stops once more columns than that are found: the list then holds
  // more than `most` of them, not necessarily all.
  std::vector<std::uint32_t> present_columns(
      std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) const;
  // The last column at or past `from` that holds a present cell.
  std::optional<std::uint64_t> last_present_column(std::uint64_t from) const;
  // A matrix of the listed columns (ascending, each below n_cols), renumbered by their place
  // in the list: their cells (a NaN marker), feature types and weights, and every per-row
  // field. Panics on a list out of order or out of range.
  DMatrix select_columns(std::span<const std::uint32_t> columns) const;

 private:
  std::vector<std::uint8_t> feature_types_;
  std::optional<std::vector<float>> labels_;
  std::optional<LabelBounds> label_bounds_;
  std::optional<std::vector<float>> weights_;
  std::optional<std::vector<float>> base_margin_;
  std::optional<GroupInfo> groups_;
  std::optional<std::vector<float>> feature_weights_;
  std::uint64_t n_targets_ = 1;
  std::uint64_t n_rows_ = 0;
  std::uint64_t n_cols_ = 0;
  Storage storage_;
  float missing_;
};

// Checks for dense input, in order: empty shape, n_rows * n_cols overflow, length, values.
// Returns whether copying the values is worth doing in parallel.
bool check_dense(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols,
                 float missing);

// True when some value is neither finite nor the marker; parallel on large inputs.
bool rejects_dense_values(std::span<const float> values, float missing);

// The same test on the calling thread.
bool rejects_dense(std::span<const float> values, float missing);

// Whether CSR input of this many entries is converted and checked on the pool.
bool csr_worth_parallel(std::size_t n_entries);

// A new buffer holding the values; parallel when `parallel` is set.
SharedBuffer<float> copy_dense(std::span<const float> values, bool parallel);

}  // namespace tervane::data
