#pragma once
// Dividing a node's rows between its children. Each child's list keeps the parent's order.
// Routers read the split feature's feature-major column when the index has one, else the
// rows' row-major bin lists; large lists are routed in fixed chunks on the pool and joined
// in chunk order, so the result never depends on the thread count.
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist_index.h"
#include "tree/gain.h"

namespace tervane::tree::builder::partition {

struct RowPartition {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
};

// Lists of this many rows or more are routed in parallel chunks of kChunkRows.
inline constexpr std::size_t kParallelRows = 32768;
inline constexpr std::size_t kChunkRows = 16384;

// Numeric rule over a column: left when v < bound, or, in a column with missing cells, when
// v is the sentinel and default_left.
struct NumericColumnRule {
  std::uint64_t bound = 0;  // bin + 1 for Bin, 0 for Missing
  bool default_left = false;
  bool has_missing = true;  // false: a complete column, no sentinel test
};

// Row-major numeric rule: the row's first bin in [lo, hi) decides (at most `bin` goes left,
// never when there is no threshold); a row without one follows default_left.
struct NumericRowRule {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool has_bin = false;
  std::uint64_t bin = 0;
  bool default_left = false;
};

// Categorical rule: a bin in [lo, hi) goes left when its table byte is 1; anything else
// (the sentinel, no bin in range) follows default_left.
struct CategoricalRule {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::span<const std::uint8_t> table;  // hi - lo bytes
  bool default_left = false;
};

// Divides `rows` by a split. Value and Missing conditions send every present value right;
// Categories go to partition_categorical. Panics on a row id past the dataset's rows or a
// feature past the index's features.
RowPartition partition_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                            const Condition& condition, std::uint32_t feature, bool default_left);

// One node's rows and the split that divides them. With `storage` set (the vector rows
// views, which the caller gives up), a node's left list may be built in that vector once
// its rows are routed: no fresh list to allocate and fill for the larger nodes.
struct NodeSplit {
  std::span<const std::uint32_t> rows;
  const Condition* condition = nullptr;
  std::uint32_t feature = 0;
  bool default_left = false;
  std::vector<std::uint32_t>* storage = nullptr;
};

// partition_rows for every node at once, in one parallel pass over pieces of the nodes'
// rows: the lists equal partition_rows' node by node.
std::vector<RowPartition> partition_nodes(const data::GHistIndex& index,
                                          std::span<const NodeSplit> nodes);

// Rows whose category is one of `categories` go left, missing rows follow default_left.
RowPartition partition_categorical(const data::GHistIndex& index,
                                   std::span<const std::uint32_t> rows, std::uint32_t feature,
                                   bool default_left, std::span<const std::uint32_t> categories);

// One byte per bin of the feature, 1 where the bin's category (cut value as u32) is listed.
std::vector<std::uint8_t> category_table(const data::GHistIndex& index, std::uint32_t feature,
                                         std::span<const std::uint32_t> categories);

// Routers over one chunk. Panic on a row id past the column / the rows of the row offsets.
template <class Code>
RowPartition route_column(std::span<const std::uint32_t> rows, std::span<const Code> column,
                          const NumericColumnRule& rule);
template <class Code>
RowPartition route_column(std::span<const std::uint32_t> rows, std::span<const Code> column,
                          const CategoricalRule& rule);
template <class Code>
RowPartition partition_by_bin(std::span<const std::uint32_t> rows, std::span<const Code> bins,
                              std::span<const std::uint64_t> row_offsets,
                              const NumericRowRule& rule);
template <class Code>
RowPartition partition_by_bin(std::span<const std::uint32_t> rows, std::span<const Code> bins,
                              std::span<const std::uint64_t> row_offsets,
                              const CategoricalRule& rule);

}  // namespace tervane::tree::builder::partition
