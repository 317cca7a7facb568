#pragma once
// Inner loops shared by the float and the packed-integer histograms. Callers have checked
// row ids and array shapes; bins are trusted (the binned index validated them). Each loop
// is templated on the code width and the cell type, so the choice is made once per call.
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/histogram/quant_cells.h"

namespace tervane::tree::histogram::kernels {

static_assert(sizeof(GradStats) == 16 && std::is_trivially_copyable_v<GradStats>);

// How one row's value goes into a cell: widened once per row, then one add per cell.
template <class Cell, class Value>
struct CellOps;

// Two f64 lanes: one vector add per cell, lane by lane the same IEEE adds as scalar code.
typedef double V2d __attribute__((vector_size(16)));

template <>
struct CellOps<GradStats, GradPair> {
  using Acc = V2d;
  using Reg = V2d;
  static Acc widen(const GradPair& p) {
    return V2d{static_cast<double>(p.grad), static_cast<double>(p.hess)};
  }
  static Reg load(const GradStats* c) {
    Reg x;
    std::memcpy(&x, static_cast<const void*>(c), sizeof x);
    return x;
  }
  static void store(GradStats* c, Reg x) { std::memcpy(static_cast<void*>(c), &x, sizeof x); }
  static Reg add(Reg c, Acc v) { return c + v; }
  // Vector registers are plentiful: load every cell of a step before the first store.
  static constexpr bool kReadFirst = true;
};

// Packed pairs: converted to the cell's width once per row, then wrapping integer adds.
template <PackedCell Cell, PackedCell Value>
struct CellOps<Cell, Value> {
  using Acc = Cell;
  using Reg = Cell;
  static Acc widen(Value v) { return convert_cell<Cell>(v); }
  static Reg load(const Cell* c) { return *c; }
  static void store(Cell* c, Reg x) { *c = x; }
  static Reg add(Reg c, Acc v) { return wrapping_add(c, v); }
  // One read-modify-write instruction per cell; holding the loads would spill registers.
  static constexpr bool kReadFirst = false;
};

// Row i of a node: an ascending run, or a list of ids.
struct RunRows {
  std::uint64_t r0;
  std::uint64_t operator[](std::size_t i) const { return r0 + i; }
};
struct ListRows {
  const std::uint32_t* ids;
  std::uint64_t operator[](std::size_t i) const { return ids[i]; }
};

// Adds each row's value into the cells named by G feature-major columns at that row; the
// cell of global bin b is cells[b - first_bin]. Float cells are all read before any is
// written, which is safe because distinct features never share a bin. With Sum, also adds
// the rows' values up in row order from zero into *sum (float cells only).
template <int G, bool Sum, class Code, class Cell, class Value, class Rows>
void column_group(const std::array<const Code*, G>& cols, const Value* values, Rows rows,
                  std::size_t n, Cell* cells, std::uint64_t first_bin, GradStats* sum) {
  using Ops = CellOps<Cell, Value>;
  static_assert(!Sum || std::is_same_v<typename Ops::Acc, V2d>);
  typename Ops::Acc total{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = rows[i];
    const auto v = Ops::widen(values[r]);
    if constexpr (Sum) total = total + v;
    Cell* c[G];
    for (int g = 0; g < G; ++g) c[g] = cells + (cols[g][r] - first_bin);
    if constexpr (Ops::kReadFirst) {
      typename Ops::Reg x[G];
      for (int g = 0; g < G; ++g) x[g] = Ops::load(c[g]);
      for (int g = 0; g < G; ++g) Ops::store(c[g], Ops::add(x[g], v));
    } else {
      for (int g = 0; g < G; ++g) Ops::store(c[g], Ops::add(Ops::load(c[g]), v));
    }
  }
  if constexpr (Sum) *sum = GradStats(total[0], total[1]);
}

// Columns a group walks together at most.
inline constexpr int kMaxGroupColumns = 4;

// One group of 1 to kMaxGroupColumns columns, dispatched on the count; sum as in
// column_group, when not null.
template <class Code, class Cell, class Value, class Rows>
void column_groups(const Code* const* cols, int count, const Value* values, Rows rows,
                   std::size_t n, Cell* cells, std::uint64_t first_bin = 0,
                   GradStats* sum = nullptr) {
  const auto group = [&]<int G, bool Sum>() {
    std::array<const Code*, G> c;
    for (int g = 0; g < G; ++g) c[g] = cols[g];
    column_group<G, Sum>(c, values, rows, n, cells, first_bin, sum);
  };
  const auto dispatch = [&]<bool Sum>() {
    switch (count) {
      case 1: group.template operator()<1, Sum>(); break;
      case 2: group.template operator()<2, Sum>(); break;
      case 3: group.template operator()<3, Sum>(); break;
      case 4: group.template operator()<4, Sum>(); break;
      default: break;
    }
  };
  if constexpr (std::is_same_v<typename CellOps<Cell, Value>::Acc, V2d>) {
    if (sum != nullptr) return dispatch.template operator()<true>();
  }
  dispatch.template operator()<false>();
}

inline constexpr std::size_t kLine = 64;

// Zeroed cells that start on a cache line and leave the rest of their last line unused, so
// tasks summing into separate LineCells never write to a shared line.
template <class Cell>
class LineCells {
 public:
  explicit LineCells(std::size_t n) : store_(n + 2 * kPad) {
    const auto addr = reinterpret_cast<std::uintptr_t>(store_.data());
    begin_ = store_.data() + ((kLine - addr % kLine) % kLine) / sizeof(Cell);
  }
  Cell* data() noexcept { return begin_; }

 private:
  static constexpr std::size_t kPad = kLine / sizeof(Cell);
  std::vector<Cell> store_;
  Cell* begin_;
};

// Adds v into the cells of codes b[0 .. m), four at a time (reads before writes).
template <class Code, class Cell, class Ops>
inline void add_codes(const Code* b, std::uint64_t m, typename Ops::Acc v, Cell* hist) {
  std::uint64_t k = 0;
  if constexpr (!Ops::kReadFirst) {
    for (; k < m; ++k) Ops::store(hist + b[k], Ops::add(Ops::load(hist + b[k]), v));
    return;
  }
  for (; k + 4 <= m; k += 4) {
    Cell* c0 = hist + b[k];
    Cell* c1 = hist + b[k + 1];
    Cell* c2 = hist + b[k + 2];
    Cell* c3 = hist + b[k + 3];
    const auto x0 = Ops::load(c0);
    const auto x1 = Ops::load(c1);
    const auto x2 = Ops::load(c2);
    const auto x3 = Ops::load(c3);
    Ops::store(c0, Ops::add(x0, v));
    Ops::store(c1, Ops::add(x1, v));
    Ops::store(c2, Ops::add(x2, v));
    Ops::store(c3, Ops::add(x3, v));
  }
  for (; k < m; ++k) Ops::store(hist + b[k], Ops::add(Ops::load(hist + b[k]), v));
}

inline constexpr std::size_t kPrefetchAhead = 16;

inline void prefetch_lines(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += kLine) __builtin_prefetch(c + off);
}

// Rows of a dense row-major index, features [fb, fe) of stride per row. With Prefetch, row
// i + 16's codes and value are requested before row i is added.
template <bool Prefetch, class Code, class Cell, class Value, class Rows>
void dense_rows(const Code* bins, std::uint64_t stride, std::uint64_t fb, std::uint64_t fe,
                const Value* values, Rows rows, std::size_t begin, std::size_t end, Cell* hist) {
  using Ops = CellOps<Cell, Value>;
  const std::size_t row_bytes = stride * sizeof(Code);
  for (std::size_t i = begin; i < end; ++i) {
    if constexpr (Prefetch) {
      if (i + kPrefetchAhead < end) {
        const std::uint64_t ahead = rows[i + kPrefetchAhead];
        const Code* p = bins + ahead * stride;
        if (row_bytes <= kLine) {
          __builtin_prefetch(p);
          __builtin_prefetch(p + stride - 1);
        } else {
          prefetch_lines(p, row_bytes);
        }
        __builtin_prefetch(values + ahead);
      }
    }
    const std::uint64_t r = rows[i];
    add_codes<Code, Cell, Ops>(bins + r * stride + fb, fe - fb, Ops::widen(values[r]), hist);
  }
}

// Rows of an index with missing cells: row r's codes are offsets[r] .. offsets[r + 1].
template <class Code, class Cell, class Value>
void sparse_rows(const Code* bins, const std::uint64_t* offsets, const Value* values,
                 const std::uint32_t* rows, std::size_t n, Cell* hist) {
  using Ops = CellOps<Cell, Value>;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) {
      const std::uint64_t ahead = rows[i + kPrefetchAhead];
      prefetch_lines(bins + offsets[ahead], (offsets[ahead + 1] - offsets[ahead]) * sizeof(Code));
      __builtin_prefetch(values + ahead);
    }
    const std::uint64_t r = rows[i];
    add_codes<Code, Cell, Ops>(bins + offsets[r], offsets[r + 1] - offsets[r], Ops::widen(values[r]),
                               hist);
  }
}

}  // namespace tervane::tree::histogram::kernels
