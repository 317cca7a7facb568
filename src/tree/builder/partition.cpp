#include "tree/builder/partition.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/builder/gallop.h"
#include "tree/builder/shared.h"
#include "tree/categories.h"

namespace tervane::tree::builder::partition {
namespace {

template <class Code>
constexpr Code kSentinel = std::numeric_limits<Code>::max();

// Every id is written to both lists; only the chosen side's count advances, so no branch
// depends on the data. Ids are checked against n_rows in the same pass: one past it is read
// as row 0 and the whole call panics at the end.
// Both sides are routed into this thread's scratch and then copied out at their exact sizes:
// no zero-filled list as long as the input, and the children keep no spare capacity.
struct RouteScratch {
  std::unique_ptr<std::uint32_t[]> cells;
  std::size_t len = 0;
};

thread_local RouteScratch ROUTE_SCRATCH;

// Lists past this length are routed through memory of their own, which is not kept.
constexpr std::size_t kKeptScratchRows = std::size_t{1} << 16;

// Addresses to request from memory before a row is routed; null for none.
struct Ahead {
  const void* near = nullptr;
  const void* far = nullptr;
};

// ahead(i) names what later rows will read, requested before row i is routed. The request is
// made here: GCC drops a prefetch inside a callee it finds free of side effects.
template <class GoesLeft, class AheadOf>
RowPartition route(std::span<const std::uint32_t> rows, std::uint64_t n_rows,
                   const GoesLeft& goes_left, const AheadOf& ahead) {
  TERVANE_CHECK(rows.empty() || n_rows > 0, "row id past the end of the rows");
  std::unique_ptr<std::uint32_t[]> own;
  std::uint32_t* cells = nullptr;
  if (rows.size() > kKeptScratchRows) {
    own.reset(new std::uint32_t[2 * rows.size()]);
    cells = own.get();
  } else {
    RouteScratch& scratch = ROUTE_SCRATCH;
    if (scratch.len < 2 * rows.size()) {
      const std::size_t len = std::bit_ceil(2 * rows.size());
      scratch.cells.reset();
      scratch.cells.reset(new std::uint32_t[len]);
      scratch.len = len;
    }
    cells = scratch.cells.get();
  }
  std::uint32_t* left = cells;
  std::uint32_t* right = cells + rows.size();
  std::size_t nl = 0, nr = 0;
  std::uint32_t bad = 0;
  // A local copy: the rule's fields then stay in registers, where through the reference the
  // compiler must assume each u32 id stored may change them and reload them for every row.
  const GoesLeft rule = goes_left;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Ahead a = ahead(i);
    if (a.near != nullptr) __builtin_prefetch(a.near);
    if (a.far != nullptr) __builtin_prefetch(a.far);
    const std::uint32_t r = rows[i];
    const bool ok = r < n_rows;
    bad |= static_cast<std::uint32_t>(!ok);
    const bool go = rule(ok ? r : 0);
    left[nl] = r;
    right[nr] = r;
    nl += go;
    nr += !go;
  }
  TERVANE_CHECK(bad == 0, "row id past the end of the rows");
  return RowPartition{std::vector<std::uint32_t>(left, left + nl), std::vector<std::uint32_t>(right, right + nr)};
}

template <class GoesLeft>
RowPartition route(std::span<const std::uint32_t> rows, std::uint64_t n_rows,
                   const GoesLeft& goes_left) {
  return route(rows, n_rows, goes_left, [](std::size_t) { return Ahead{}; });
}

// A row's codes in a sparse index lie behind its offset: two dependent loads that miss the
// cache once a node's rows are scattered. The offsets are requested 16 rows ahead and the
// codes 8 rows ahead.
constexpr std::size_t kCodesAhead = 8;

template <class Code>
struct RowCodesAhead {
  std::span<const std::uint32_t> rows;
  std::span<const Code> bins;
  std::span<const std::uint64_t> offsets;  // n_rows + 1

  Ahead operator()(std::size_t i) const {
    const std::uint64_t n = offsets.size() - 1;
    Ahead out;
    if (i + 2 * kCodesAhead < rows.size() && rows[i + 2 * kCodesAhead] < n) {
      out.far = offsets.data() + rows[i + 2 * kCodesAhead];
    }
    if (i + kCodesAhead < rows.size() && rows[i + kCodesAhead] < n) {
      const std::uint64_t b = offsets[rows[i + kCodesAhead]];
      if (b < bins.size()) out.near = bins.data() + b;
    }
    return out;
  }
};

// The first bin of row r in [lo, hi), or hi when the row has none. Every code is looked at,
// last to first: the loop's branch then follows the row's length, not where the code lies.
template <class Code>
std::uint32_t first_bin_in(std::span<const Code> bins, std::span<const std::uint64_t> offsets,
                           std::uint32_t r, std::uint32_t lo, std::uint32_t hi) {
  const std::uint32_t width = hi - lo;
  std::uint32_t found = hi;
  for (std::uint64_t k = offsets[r + 1]; k-- > offsets[r];) {
    const std::uint32_t t = bins[k];
    found = t - lo < width ? t : found;  // wraps below lo
  }
  return found;
}

// Where the row codes send row r under a row-major rule.
template <class Code>
bool row_goes_left(std::span<const Code> bins, std::span<const std::uint64_t> offsets,
                   std::uint32_t r, const NumericRowRule& rule) {
  const std::uint32_t t = first_bin_in(bins, offsets, r, rule.lo, rule.hi);
  if (t == rule.hi) return rule.default_left;
  return rule.has_bin && t <= rule.bin;
}

template <class Code>
bool row_goes_left(std::span<const Code> bins, std::span<const std::uint64_t> offsets,
                   std::uint32_t r, const CategoricalRule& rule) {
  const std::uint32_t t = first_bin_in(bins, offsets, r, rule.lo, rule.hi);
  if (t == rule.hi) return rule.default_left;
  return rule.table[t - rule.lo] != 0;
}

template <class Code, class Rule>
RowPartition route_by_codes(std::span<const std::uint32_t> rows, std::span<const Code> bins,
                            std::span<const std::uint64_t> row_offsets, const Rule& rule) {
  if (row_offsets.empty()) return route(rows, 0, [](std::uint32_t) { return false; });
  const auto goes_left = [&](std::uint32_t r) { return row_goes_left(bins, row_offsets, r, rule); };
  return route(rows, row_offsets.size() - 1, goes_left, RowCodesAhead<Code>{rows, bins, row_offsets});
}

// Routes one chunk of a node's rows by the node's split.
using Router = std::function<RowPartition(std::span<const std::uint32_t>)>;

// Marks of present rows and of those among them that go left; all words are zero between uses.
thread_local std::vector<std::uint64_t> PRESENT_BITS;
thread_local std::vector<std::uint64_t> LEFT_BITS;

// A chunk whose blocks list more than this many present rows per chunk row is routed through
// the row codes: marking and unmarking the rows would cost more than the codes' cache misses.
constexpr std::uint64_t kPresentPerRow = 16;

// Where a split sends the feature's rows by their local bin, where it sends rows without one,
// and, for a row the lists do not cover, where its codes send it.
struct FeatureRowsRule {
  std::vector<std::uint8_t> left;  // 1 where a local bin goes left
  bool default_left = false;
  std::function<bool(std::uint32_t)> by_codes;
};

// Routes a split on a listed feature. The feature's rows in the blocks between the chunk's
// first and last row are marked in this thread's bitmaps (present, and going left), the
// chunk's rows look up their marks (a row outside those blocks, which ascending lists never
// hold, reads its codes), and the marks are cleared.
RowPartition route_by_feature_rows(std::span<const std::uint32_t> rows, const data::FeatureRows& lists,
                          std::uint32_t slot, std::uint64_t n_rows, const FeatureRowsRule& rule,
                          const Router& by_codes) {
  const bool default_left = rule.default_left;
  const bool all_default = std::all_of(rule.left.begin(), rule.left.end(),
                                       [&](std::uint8_t l) { return (l != 0) == default_left; });
  if (all_default || rows.empty() || n_rows == 0) {
    return route(rows, n_rows, [default_left](std::uint32_t) { return default_left; });  // reports a bad id
  }
  const std::uint64_t last_row = n_rows - 1;
  const std::uint64_t lo = std::min<std::uint64_t>(std::min(rows.front(), rows.back()), last_row);
  const std::uint64_t hi = std::min<std::uint64_t>(std::max(rows.front(), rows.back()), last_row);
  const std::uint64_t b0 = lo >> data::FeatureRows::kBlockBits;
  const std::uint64_t b1 = hi >> data::FeatureRows::kBlockBits;
  if (lists.entries(slot, b0, b1) > kPresentPerRow * rows.size()) return by_codes(rows);
  std::vector<std::uint64_t>& present = PRESENT_BITS;
  std::vector<std::uint64_t>& left = LEFT_BITS;
  const std::size_t words = (n_rows + 63) / 64;
  if (present.size() < words) present.resize(words, 0);
  if (left.size() < words) left.resize(words, 0);
  const std::size_t n_bins = rule.left.size();
  const auto for_each_row = [&](auto&& f) {
    for (std::uint64_t b = b0; b <= b1; ++b) {
      const std::uint64_t first = b << data::FeatureRows::kBlockBits;
      const auto lows = lists.block_lows(slot, b);
      const auto bins = lists.block_bins(slot, b);
      for (std::size_t i = 0; i < lows.size(); ++i) f(first + lows[i], bins.empty() ? 0 : bins[i]);
    }
  };
  struct Unmark {
    const decltype(for_each_row)& each;
    std::vector<std::uint64_t>& present;
    std::vector<std::uint64_t>& left;
    ~Unmark() {
      each([this](std::uint64_t r, std::uint32_t) { present[r >> 6] = left[r >> 6] = 0; });
    }
  };
  for_each_row([&](std::uint64_t r, std::uint32_t bin) {
    const std::uint64_t bit = std::uint64_t{1} << (r & 63);
    present[r >> 6] |= bit;
    if (bin < n_bins && rule.left[bin] != 0) left[r >> 6] |= bit;
  });
  const Unmark unmark{for_each_row, present, left};
  const std::uint64_t* p = present.data();
  const std::uint64_t* l = left.data();
  const std::uint64_t first = b0 << data::FeatureRows::kBlockBits;
  const std::uint64_t span = (b1 - b0 + 1) << data::FeatureRows::kBlockBits;
  return route(rows, n_rows, [&, p, l, first, span, default_left](std::uint32_t r) {
    if (r - first >= span) [[unlikely]] return rule.by_codes(r);  // wraps below first
    const std::uint64_t bit = std::uint64_t{1} << (r & 63);
    return (p[r >> 6] & bit) != 0 ? (l[r >> 6] & bit) != 0 : default_left;
  });
}

// The feature's slot in the index's lists, or kNoSlot.
std::uint32_t feature_rows_slot(const data::GHistIndex& index, std::uint32_t feature) {
  const data::FeatureRows& lists = index.feature_rows;
  if (feature >= lists.slot_of.size()) return data::FeatureRows::kNoSlot;
  const std::uint32_t slot = lists.slot_of[feature];
  TERVANE_CHECK(slot == data::FeatureRows::kNoSlot ||
                    ((slot + 1) * lists.n_blocks < lists.block_ptrs.size() &&
                     lists.block_ptrs.back() <= lists.lows.size() &&
                     (lists.bins.empty() || lists.bins.size() == lists.lows.size())),
                "feature row lists shorter than their slots");
  return slot;
}

// by_codes, or route_by_feature_rows for a feature of the index's lists.
Router with_feature_rows(const data::GHistIndex& index, std::uint32_t feature, FeatureRowsRule rule,
                        Router by_codes) {
  const std::uint32_t slot = feature_rows_slot(index, feature);
  if (slot == data::FeatureRows::kNoSlot) return by_codes;
  return [lists = &index.feature_rows, slot, n_rows = index.n_rows,
          rule = std::make_shared<const FeatureRowsRule>(std::move(rule)),
          by_codes = std::move(by_codes)](std::span<const std::uint32_t> chunk) {
    return route_by_feature_rows(chunk, *lists, slot, n_rows, *rule, by_codes);
  };
}

// Node i's lists are those of pieces first[i] .. first[i + 1] one after the other; the
// pieces are emptied. The lists are sized first, then every piece is copied in on the pool:
// the root's children alone hold every row, more than one thread should copy. A node's left
// list goes into storage[i] when given and long enough: shrinking it writes nothing, where a
// fresh list would be zero-filled (and faulted in) before the copy.
std::vector<RowPartition> joined(std::span<RowPartition> parts, std::span<const std::size_t> first,
                                 std::span<std::vector<std::uint32_t>* const> storage = {}) {
  TERVANE_CHECK(!first.empty() && first.back() == parts.size(), "pieces lost by a join");
  const std::size_t n_nodes = first.size() - 1;
  std::vector<RowPartition> out(n_nodes);
  std::vector<std::size_t> to_size;  // 2 * node + side, of the nodes of several pieces
  std::vector<std::size_t> copies;   // pieces of those nodes
  std::vector<std::size_t> node_of(parts.size());
  std::vector<std::pair<std::size_t, std::size_t>> at(parts.size());  // (left, right) offsets
  std::vector<std::pair<std::size_t, std::size_t>> sizes(n_nodes);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (first[i + 1] - first[i] == 1) {
      out[i] = std::move(parts[first[i]]);
      continue;
    }
    std::pair<std::size_t, std::size_t> sum{0, 0};
    for (std::size_t k = first[i]; k < first[i + 1]; ++k) {
      node_of[k] = i;
      at[k] = sum;
      sum.first += parts[k].left.size();
      sum.second += parts[k].right.size();
      copies.push_back(k);
    }
    sizes[i] = sum;
    if (i < storage.size() && storage[i] != nullptr && storage[i]->size() >= sum.first) {
      out[i].left = std::move(*storage[i]);
    }
    to_size.push_back(2 * i);
    to_size.push_back(2 * i + 1);
  }
  const auto size_one = [&](std::size_t t) {
    const std::size_t i = to_size[t] / 2;
    if (to_size[t] % 2 == 0) {
      out[i].left.resize(sizes[i].first);
    } else {
      out[i].right.resize(sizes[i].second);
    }
  };
  const auto copy_one = [&](std::size_t c) {
    const std::size_t k = copies[c];
    RowPartition& p = parts[k];
    RowPartition& o = out[node_of[k]];
    std::copy(p.left.begin(), p.left.end(),
              o.left.begin() + static_cast<std::ptrdiff_t>(at[k].first));
    std::copy(p.right.begin(), p.right.end(),
              o.right.begin() + static_cast<std::ptrdiff_t>(at[k].second));
    p = RowPartition{};
  };
  std::size_t joined_rows = 0;
  for (const std::size_t k : copies) joined_rows += parts[k].left.size() + parts[k].right.size();
  if (joined_rows < kParallelRows) {
    // Fewer rows than a hand-out to the pool costs.
    for (std::size_t t = 0; t < to_size.size(); ++t) size_one(t);
    for (std::size_t c = 0; c < copies.size(); ++c) copy_one(c);
    return out;
  }
  parallel::parallel_for(0, to_size.size(), 1, [&](std::size_t t, std::size_t) { size_one(t); });
  parallel::parallel_for(0, copies.size(), 1, [&](std::size_t c, std::size_t) { copy_one(c); });
  return out;
}

// Routes serially, or in fixed chunks on the pool joined in chunk order.
RowPartition divide(std::span<const std::uint32_t> rows, const Router& router) {
  if (rows.size() < kParallelRows || parallel::current_num_threads() < 2) return router(rows);
  const std::size_t n_chunks = (rows.size() + kChunkRows - 1) / kChunkRows;
  std::vector<RowPartition> parts = parallel::parallel_map(n_chunks, [&](std::size_t k) {
    const std::size_t lo = k * kChunkRows;
    return router(rows.subspan(lo, std::min(kChunkRows, rows.size() - lo)));
  });
  TERVANE_CHECK(parts.size() == n_chunks, "partition lost chunks");
  const std::size_t first[] = {0, n_chunks};
  return std::move(joined(parts, first)[0]);
}

struct FeatureRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

FeatureRange feature_range(const data::GHistIndex& index, std::uint32_t feature) {
  const auto& ptrs = index.cuts.cut_ptrs;
  TERVANE_CHECK(feature < index.n_features && static_cast<std::size_t>(feature) + 1 < ptrs.size(),
                "split feature past the index's features");
  const FeatureRange range{ptrs[feature], ptrs[feature + 1]};
  TERVANE_CHECK(range.lo <= range.hi, "cut pointers out of order");
  return range;
}

// The feature's column in the index's width; panics when it lies outside the copy.
template <class Code>
std::span<const Code> column_of(std::span<const Code> codes, const data::GHistIndex& index,
                                std::uint32_t feature) {
  const unsigned __int128 end =
      (static_cast<unsigned __int128>(feature) + 1) * static_cast<unsigned __int128>(index.n_rows);
  TERVANE_CHECK(end <= codes.size(), "feature-major column outside the copy");
  return codes.subspan(static_cast<std::size_t>(feature) * index.n_rows, index.n_rows);
}

void check_row_offsets(const data::GHistIndex& index) {
  TERVANE_CHECK(index.row_offsets.size() == index.n_rows + 1 &&
                    index.row_offsets.back() <= index.row_bins.size(),
                "row offsets do not match the binned rows");
}

template <class Code>
std::span<const Code> codes_of(const data::BinCodes& codes) {
  if constexpr (sizeof(Code) == 2) {
    return codes.u16();
  } else {
    return codes.u32();
  }
}

// A router over the row-major codes of an index without feature-major columns: each row's
// codes searched for the feature's bin, or, for a feature of the index's lists, those lists.
// left_bins: 1 where a bin of the feature's range goes left; `keep` holds what the rule
// refers to for as long as the router's copies live.
template <class Code, class Rule>
Router row_major_router(const data::GHistIndex& index, std::uint32_t feature, const Rule& rule,
                        std::vector<std::uint8_t> left_bins, bool default_left,
                        std::shared_ptr<const void> keep) {
  check_row_offsets(index);
  const std::span<const Code> bins = codes_of<Code>(index.row_bins);
  const std::span<const std::uint64_t> offsets(index.row_offsets);
  Router by_codes = [bins, offsets, rule, keep](std::span<const std::uint32_t> chunk) {
    return partition_by_bin<Code>(chunk, bins, offsets, rule);
  };
  FeatureRowsRule listed{std::move(left_bins), default_left, [bins, offsets, rule, keep](std::uint32_t r) {
                           return row_goes_left(bins, offsets, r, rule);
                         }};
  return with_feature_rows(index, feature, std::move(listed), std::move(by_codes));
}

template <class Code>
Router numeric_by_width(const data::GHistIndex& index, std::uint32_t feature,
                        const Condition& condition, bool default_left) {
  const auto* bin = std::get_if<condition::Bin>(&condition);
  const data::ColumnLayout layout = index.column_bins.layout;
  const FeatureRange range = feature_range(index, feature);
  if (layout == data::ColumnLayout::Absent) {
    const NumericRowRule rule{range.lo, range.hi, bin != nullptr, bin ? bin->bin : 0, default_left};
    std::vector<std::uint8_t> left(range.hi - range.lo);
    for (std::uint32_t b = range.lo; b < range.hi; ++b) left[b - range.lo] = rule.has_bin && b <= rule.bin;
    return row_major_router<Code>(index, feature, rule, std::move(left), default_left, nullptr);
  }
  if (layout == data::ColumnLayout::Dense && bin == nullptr) {
    // No threshold over a column without missing cells: nothing can go left.
    return [n_rows = index.n_rows](std::span<const std::uint32_t> chunk) {
      check_row_ids(chunk, n_rows);
      return RowPartition{{}, std::vector<std::uint32_t>(chunk.begin(), chunk.end())};
    };
  }
  const std::span<const Code> column =
      column_of<Code>(codes_of<Code>(index.column_bins.codes), index, feature);
  const NumericColumnRule rule{bin ? bin->bin + 1 : 0, default_left,
                               layout == data::ColumnLayout::Sparse};
  return [column, rule](std::span<const std::uint32_t> chunk) {
    return route_column<Code>(chunk, column, rule);
  };
}

// The rule's table is shared by the router's copies.
template <class Code>
Router categorical_by_width(const data::GHistIndex& index, const FeatureRange& range,
                            std::shared_ptr<const std::vector<std::uint8_t>> table,
                            bool default_left, std::uint32_t feature) {
  const CategoricalRule rule{range.lo, range.hi, *table, default_left};
  if (index.column_bins.layout == data::ColumnLayout::Absent) {
    return row_major_router<Code>(index, feature, rule, *table, default_left, table);
  }
  const std::span<const Code> column =
      column_of<Code>(codes_of<Code>(index.column_bins.codes), index, feature);
  return [column, rule, table](std::span<const std::uint32_t> chunk) {
    return route_column<Code>(chunk, column, rule);
  };
}

Router categorical_router(const data::GHistIndex& index, std::uint32_t feature,
                          bool default_left, std::span<const std::uint32_t> categories) {
  const FeatureRange range = feature_range(index, feature);
  auto table = std::make_shared<const std::vector<std::uint8_t>>(
      category_table(index, feature, categories));
  if (index.row_bins.width() == data::BinWidth::U16) {
    return categorical_by_width<std::uint16_t>(index, range, std::move(table), default_left,
                                               feature);
  }
  return categorical_by_width<std::uint32_t>(index, range, std::move(table), default_left,
                                             feature);
}

Router make_router(const data::GHistIndex& index, const Condition& condition,
                   std::uint32_t feature, bool default_left) {
  if (const auto* cats = std::get_if<condition::Categories>(&condition)) {
    return categorical_router(index, feature, default_left, cats->codes);
  }
  if (index.row_bins.width() == data::BinWidth::U16) {
    return numeric_by_width<std::uint16_t>(index, feature, condition, default_left);
  }
  return numeric_by_width<std::uint32_t>(index, feature, condition, default_left);
}

}  // namespace

template <class Code>
RowPartition route_column(std::span<const std::uint32_t> rows, std::span<const Code> column,
                          const NumericColumnRule& rule) {
  const std::uint64_t bound = rule.bound;
  if (!rule.has_missing) {
    return route(rows, column.size(), [&](std::uint32_t r) { return static_cast<std::uint64_t>(column[r]) < bound; });
  }
  const bool default_left = rule.default_left;
  return route(rows, column.size(), [&](std::uint32_t r) {
    const Code v = column[r];
    return (static_cast<std::uint64_t>(v) < bound) | ((v == kSentinel<Code>) & default_left);
  });
}

template <class Code>
RowPartition route_column(std::span<const std::uint32_t> rows, std::span<const Code> column,
                          const CategoricalRule& rule) {
  const std::uint32_t lo = rule.lo;
  const std::uint32_t width = rule.hi - rule.lo;
  const std::uint8_t* table = rule.table.data();
  const bool default_left = rule.default_left;
  return route(rows, column.size(), [column, lo, width, table, default_left](std::uint32_t r) {
    const std::uint32_t local = static_cast<std::uint32_t>(column[r]) - lo;  // wraps below lo
    return local < width ? table[local] != 0 : default_left;
  });
}

template <class Code>
RowPartition partition_by_bin(std::span<const std::uint32_t> rows, std::span<const Code> bins,
                              std::span<const std::uint64_t> row_offsets,
                              const NumericRowRule& rule) {
  return route_by_codes(rows, bins, row_offsets, rule);
}

template <class Code>
RowPartition partition_by_bin(std::span<const std::uint32_t> rows, std::span<const Code> bins,
                              std::span<const std::uint64_t> row_offsets,
                              const CategoricalRule& rule) {
  return route_by_codes(rows, bins, row_offsets, rule);
}

template RowPartition route_column<std::uint16_t>(std::span<const std::uint32_t>,
                                                  std::span<const std::uint16_t>,
                                                  const NumericColumnRule&);
template RowPartition route_column<std::uint32_t>(std::span<const std::uint32_t>,
                                                  std::span<const std::uint32_t>,
                                                  const NumericColumnRule&);
template RowPartition route_column<std::uint16_t>(std::span<const std::uint32_t>,
                                                  std::span<const std::uint16_t>,
                                                  const CategoricalRule&);
template RowPartition route_column<std::uint32_t>(std::span<const std::uint32_t>,
                                                  std::span<const std::uint32_t>,
                                                  const CategoricalRule&);
template RowPartition partition_by_bin<std::uint16_t>(std::span<const std::uint32_t>,
                                                      std::span<const std::uint16_t>,
                                                      std::span<const std::uint64_t>,
                                                      const NumericRowRule&);
template RowPartition partition_by_bin<std::uint32_t>(std::span<const std::uint32_t>,
                                                      std::span<const std::uint32_t>,
                                                      std::span<const std::uint64_t>,
                                                      const NumericRowRule&);
template RowPartition partition_by_bin<std::uint16_t>(std::span<const std::uint32_t>,
                                                      std::span<const std::uint16_t>,
                                                      std::span<const std::uint64_t>,
                                                      const CategoricalRule&);
template RowPartition partition_by_bin<std::uint32_t>(std::span<const std::uint32_t>,
                                                      std::span<const std::uint32_t>,
                                                      std::span<const std::uint64_t>,
                                                      const CategoricalRule&);

std::vector<std::uint8_t> category_table(const data::GHistIndex& index, std::uint32_t feature,
                                         std::span<const std::uint32_t> categories) {
  const FeatureRange range = feature_range(index, feature);
  TERVANE_CHECK(range.hi <= index.cuts.cut_values.size(), "cut pointers past the cut values");
  const float* cuts = index.cuts.cut_values.data();
  std::vector<std::uint8_t> table(range.hi - range.lo, 0);
  // A split lists its codes ascending: each search then starts where the last one ended and
  // gallops, so a set of most of the feature's categories costs about one step per code.
  std::vector<std::uint32_t> sorted_copy;
  if (!std::is_sorted(categories.begin(), categories.end())) {
    sorted_copy.assign(categories.begin(), categories.end());
    std::sort(sorted_copy.begin(), sorted_copy.end());
    categories = sorted_copy;
  }
  std::uint32_t at = range.lo;
  for (const std::uint32_t v : categories) {
    // Codes of ascending category cuts never decrease.
    at = static_cast<std::uint32_t>(
        gallop(at, range.hi, [&](std::size_t b) { return category_code(cuts[b]) < v; }));
    for (; at < range.hi && category_code(cuts[at]) == v; ++at) table[at - range.lo] = 1;
  }
  return table;
}

RowPartition partition_categorical(const data::GHistIndex& index,
                                   std::span<const std::uint32_t> rows, std::uint32_t feature,
                                   bool default_left, std::span<const std::uint32_t> categories) {
  return divide(rows, categorical_router(index, feature, default_left, categories));
}

RowPartition partition_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                            const Condition& condition, std::uint32_t feature, bool default_left) {
  return divide(rows, make_router(index, condition, feature, default_left));
}

std::vector<RowPartition> partition_nodes(const data::GHistIndex& index,
                                          std::span<const NodeSplit> nodes) {
  std::vector<Router> routers;
  routers.reserve(nodes.size());
  for (const NodeSplit& node : nodes) {
    TERVANE_CHECK(node.condition != nullptr, "node split without a condition");
    routers.push_back(make_router(index, *node.condition, node.feature, node.default_left));
  }
  // Pieces of at most kChunkRows rows in (node, chunk) order; a node's pieces are joined in
  // chunk order, so its lists do not depend on the pieces. One thread, or a few rows, route
  // each node whole, which spares the join its copies.
  std::size_t total_rows = 0;
  for (const NodeSplit& node : nodes) total_rows += node.rows.size();
  const std::size_t chunk_rows = parallel::current_num_threads() < 2 || total_rows < kParallelRows
                                     ? std::numeric_limits<std::size_t>::max()
                                     : kChunkRows;
  struct Piece {
    std::size_t node;
    std::size_t lo;
    std::size_t len;
  };
  std::vector<Piece> pieces;
  std::vector<std::size_t> first_piece(nodes.size() + 1, 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    first_piece[i] = pieces.size();
    const std::size_t n = nodes[i].rows.size();
    if (n == 0) pieces.push_back({i, 0, 0});
    for (std::size_t lo = 0; lo < n; lo += std::min(chunk_rows, n - lo)) {
      pieces.push_back({i, lo, std::min(chunk_rows, n - lo)});
    }
  }
  first_piece[nodes.size()] = pieces.size();
  const auto route_piece = [&](std::size_t k) {
    const Piece& p = pieces[k];
    return routers[p.node](nodes[p.node].rows.subspan(p.lo, p.len));
  };
  std::vector<RowPartition> parts;
  if (total_rows < kParallelRows) {
    parts.reserve(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) parts.push_back(route_piece(k));
  } else {
    parts = parallel::parallel_map(pieces.size(), route_piece);
  }
  TERVANE_CHECK(parts.size() == pieces.size(), "partition lost pieces");
  // Every row is routed: the nodes' own storage is free for their lists.
  std::vector<std::vector<std::uint32_t>*> storage(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::vector<std::uint32_t>* v = nodes[i].storage;
    const bool views = v != nullptr && v->data() == nodes[i].rows.data() && v->size() == nodes[i].rows.size();
    TERVANE_CHECK(v == nullptr || views, "node storage other than its rows");
    storage[i] = v;
  }
  return joined(parts, first_piece, storage);
}

}  // namespace tervane::tree::builder::partition
