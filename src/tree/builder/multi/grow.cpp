// Histograms, children and expansion order of the multi-output builder.
#include "tree/builder/multi/grow.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "panic.h"
#include "parallel/parallel.h"
#include "tree/histogram/feature_slices.h"
#include "tree/histogram/kernels.h"

namespace tervane::tree::builder::multi {
namespace {

using Ops = histogram::kernels::CellOps<GradStats, GradPair>;

// Rows are prefetched this many list positions ahead: while row rows[i] is being added, the pairs
// and codes of rows[i + 8] are requested.
constexpr std::size_t kPrefetchRows = 8;

// A row's k pairs are widened once, then added to the k cells of every bin of the row.
// kWidth > 0 fixes k at compile time for the common widths; 0 reads it at run time.
template <int kWidth>
struct RowAdder {
  // The run-time column count, read only when kWidth is 0.
  std::uint64_t k;
  // The current row's k pairs, widened once into accumulators and reused for every bin that row
  // touches.
  std::vector<Ops::Acc> row;

  explicit RowAdder(std::uint64_t width) : k(width), row(width) {}
  // A compile-time width lets the two loops below be fully unrolled for the widths that with_width
  // specializes.
  std::uint64_t width() const noexcept { return kWidth > 0 ? kWidth : k; }

  void widen(const GradPair* pairs) {
    for (std::uint64_t t = 0; t < width(); ++t) row[t] = Ops::widen(pairs[t]);
  }
  // Cell t of the bin gets row[t] added through the kernel's load, add and store.
  void add(GradStats* cells) const {
    for (std::uint64_t t = 0; t < width(); ++t) {
      Ops::store(cells + t, Ops::add(Ops::load(cells + t), row[t]));
    }
  }
};

// Turns a run-time k into a compile-time constant. Widths 1 to 6 and 8 get their own
// instantiation; any other k, for example 7, goes to the generic 0 case, whose width() then
// returns k.
template <class F>
void with_width(std::uint64_t k, F&& f) {
  switch (k) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 4: return f(std::integral_constant<int, 4>{});
    case 5: return f(std::integral_constant<int, 5>{});
    case 6: return f(std::integral_constant<int, 6>{});
    case 8: return f(std::integral_constant<int, 8>{});
    default: return f(std::integral_constant<int, 0>{});
  }
}

// In groups of consecutive features, for an index whose rows all hold one code per feature
// in feature order: each task owns its group's cells and adds the rows in list order, as the
// row walk does, so every cell gets the same sum whatever the grouping. A row's pairs are
// widened once per group, and its codes are read from its row-major run, one cache line for
// all groups.
template <int kWidth, class Code>
void build_by_feature(const data::GHistIndex& index, std::span<const Code> bins,
                      std::span<const GradPair> grads, std::uint64_t k,
                      std::span<const std::uint32_t> rows, std::span<GradStats> hist) {
  // Each slice gives one feature's first global bin and its span of cells in `hist`, so the number
  // of slices is the feature count.
  const auto slices = histogram::feature_slices(index, hist, k);
  const std::size_t n_features = slices.size();
  const auto& offsets = index.row_offsets;
  // The inner loop reads code j of a row at offsets[r] + first + j as feature first + j, which is
  // only right when every row holds exactly one code per feature.
  TERVANE_CHECK(bins.size() == index.n_rows * n_features && offsets.back() == bins.size(),
                "binned rows do not hold one code per feature");
  // Each group owns a disjoint range of features and therefore of cells, so tasks never write the
  // same cell and need no locking.
  const std::size_t n_groups = std::min(n_features, parallel::current_num_threads());
  parallel::parallel_for(0, n_groups, 1, [&](std::size_t g, std::size_t) {
    // Features are split as evenly as integer division allows. For example, 10 features in 4
    // groups give [0,2), [2,5), [5,7) and [7,10).
    const std::size_t first = g * n_features / n_groups;
    const std::size_t end = (g + 1) * n_features / n_groups;
    struct Target {
      std::uint64_t first_bin;
      std::uint64_t n_bins;
      GradStats* cells;
    };
    // The group's slices are copied once, so the row loop reads a compact array.
    std::vector<Target> targets;
    for (std::size_t f = first; f < end; ++f) {
      targets.push_back({slices[f].first_bin, slices[f].cells.size() / k, slices[f].cells.data()});
    }
    RowAdder<kWidth> adder(k);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + kPrefetchRows < rows.size()) {
        const std::uint32_t ahead = rows[i + kPrefetchRows];
        __builtin_prefetch(grads.data() + std::size_t{ahead} * k);
        __builtin_prefetch(grads.data() + std::size_t{ahead} * k + k - 1);
        __builtin_prefetch(bins.data() + offsets[ahead] + first);
      }
      const std::uint32_t r = rows[i];
      adder.widen(grads.data() + std::size_t{r} * k);
      // The group's codes start `first` places into the row's run, because code j belongs to
      // feature first + j.
      const Code* codes = bins.data() + offsets[r] + first;
      for (std::size_t j = 0; j < targets.size(); ++j) {
        const Target& t = targets[j];
        // The unsigned subtraction wraps a code below first_bin to a huge value, so the single
        // range check catches codes on either side of the feature's bins.
        const std::uint64_t local = static_cast<std::uint64_t>(codes[j]) - t.first_bin;
        if (local >= t.n_bins) [[unlikely]] panic("bin outside its feature's range");
        adder.add(t.cells + local * k);
      }
    }
  });
}

// Sequential walk for any layout: each code between offsets[r] and offsets[r + 1] is a global bin
// that indexes `hist` directly, so rows may hold different numbers of codes.
template <int kWidth, class Code>
void build_by_row(const data::GHistIndex& index, std::span<const Code> bins,
                  std::span<const GradPair> grads, std::uint64_t k,
                  std::span<const std::uint32_t> rows, std::span<GradStats> hist) {
  const auto& offsets = index.row_offsets;
  const std::uint64_t n_bins = hist.size() / k;
  TERVANE_CHECK(offsets.back() <= bins.size(), "row offsets past the binned values");
  RowAdder<kWidth> adder(k);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A node's rows are scattered over the dataset: fetch a later row's pairs and bins.
    if (i + kPrefetchRows < rows.size()) {
      const std::uint32_t ahead = rows[i + kPrefetchRows];
      __builtin_prefetch(grads.data() + std::size_t{ahead} * k);
      __builtin_prefetch(grads.data() + std::size_t{ahead} * k + k - 1);
      __builtin_prefetch(bins.data() + offsets[ahead]);
    }
    const std::uint32_t r = rows[i];
    adder.widen(grads.data() + std::size_t{r} * k);
    // row_offsets has n_rows + 1 entries, as build_hist checks, so offsets[r + 1] ends the run of
    // any valid row r.
    const std::uint64_t end = offsets[r + 1];
    for (std::uint64_t at = offsets[r]; at < end; ++at) {
      const std::uint64_t b = bins[at];
      if (b >= n_bins) [[unlikely]] panic("bin past the end of the histogram");
      // The histogram is bin-major, so bin b's k cells start at b * k.
      adder.add(hist.data() + b * k);
    }
  }
}

// Whether an entry may be split now.
bool expandable(const Entry& e, const config::TrainingParams& p, std::uint64_t n_leaves) {
  // A node is split only if its gain is above 1e-6 and at least gamma, its depth is not max_depth,
  // and the leaf count is not max_leaves (0 disables either limit). With gamma 0.5, a gain of 0.4
  // makes the node a leaf.
  const float gain = e.best.gain;
  return gain > 1e-6f && gain >= static_cast<float>(p.gamma) &&
         (p.max_depth == 0 || e.depth != p.max_depth) &&
         (p.max_leaves == 0 || n_leaves != p.max_leaves);
}

}  // namespace

// The histogram starts at zero, with total_bins * k cells. The feature-parallel walk is chosen
// only for a dense layout, at least two threads, and rows x features of at least 65536. For
// example, 20000 rows x 4 features = 80000 qualifies.
Histogram Grow::build_hist(std::span<const std::uint32_t> rows) const {
  const std::uint64_t k = gradients.k;
  Histogram hist(index.total_bins() * k);
  check_row_ids(rows, index.n_rows);
  TERVANE_CHECK(index.row_offsets.size() == index.n_rows + 1, "row offsets short of the rows");
  const bool by_feature = index.column_bins.layout == data::ColumnLayout::Dense &&
                          rows.size() * index.n_features >= kParallelHistCells &&
                          parallel::current_num_threads() >= 2;
  const std::span<const GradPair> grads = gradients.split;
  // Code is the element type of whichever code vector the index holds, so both walkers are
  // instantiated for each code width.
  std::visit(
      [&](const auto& v) {
        using Code = typename std::decay_t<decltype(v)>::value_type;
        const std::span<const Code> cells(v.data(), v.size());
        with_width(k, [&](auto width) {
          if (by_feature) {
            // `width` is an integral_constant, so width() is a constant expression usable as the
            // template argument.
            build_by_feature<width()>(index, cells, grads, k, rows, hist);
          } else {
            build_by_row<width()>(index, cells, grads, k, rows, hist);
          }
        });
      },
      index.row_bins.codes);
  return hist;
}

std::pair<Entry, Entry> Grow::children(Expanded e, const FeatureSet& first_features,
                                       const FeatureSet& second_features) const {
  double first_hess = 0.0;
  double second_hess = 0.0;
  for (const GradStats& s : e.first.stats) first_hess += s.hess;
  for (const GradStats& s : e.second.stats) second_hess += s.hess;
  // Only the lighter child is summed from its rows; the other is the parent minus it.
  const bool build_first = !(first_hess > second_hess);
  Histogram built = build_hist(build_first ? e.first.rows : e.second.rows);
  Histogram derived = std::move(e.hist);
  const std::size_t n = std::min(built.size(), derived.size());
  // Cell-wise parent minus built child leaves the other child's histogram in `derived`.
  for (std::size_t i = 0; i < n; ++i) derived[i] -= built[i];

  // The interaction state is derived once from the parent's path and split feature. Both children
  // share it: it is copied into the first and moved into the second.
  std::optional<InteractionState> state = config.next_allowed(
      e.interaction ? std::span<const std::uint32_t>(e.interaction->path)
                    : std::span<const std::uint32_t>(),
      e.feature);
  // The candidate-left child gets the smaller of the two node ids as its order key whatever its
  // own id is, so it is taken before its sibling.
  Entry first{std::move(e.first.rows),
              build_first ? std::move(built) : std::move(derived),
              {},
              state,
              e.first.node,
              std::min(e.first.node, e.second.node),
              e.depth + 1};
  Entry second{std::move(e.second.rows),
               build_first ? std::move(derived) : std::move(built),
               {},
               std::move(state),
               e.second.node,
               std::max(e.first.node, e.second.node),
               e.depth + 1};
  const auto eval = [this](Entry& entry, const FeatureSet& features) {
    entry.best = evaluate(entry.node, entry.hist, features.features(), entry.interaction,
                          entry.rows.size());
  };
  // Both children are evaluated in parallel only when they hold at least 16384 rows together and
  // two or more threads exist. Each task writes only its own entry.
  if (first.rows.size() + second.rows.size() >= kParallelNodeRows &&
      parallel::current_num_threads() >= 2) {
    parallel::join([&] { eval(first, first_features); }, [&] { eval(second, second_features); });
  } else {
    eval(first, first_features);
    eval(second, second_features);
  }
  return {std::move(first), std::move(second)};
}

std::vector<Entry> Grow::pop(std::vector<Entry>& pool) {
  const config::TrainingParams& p = *config.params;
  std::vector<Entry> batch;
  const auto to_leaf = [this](Entry& e) { leaves.push_back({std::move(e.rows), e.node}); };
  // The build loop stops on any empty batch.
  if (pool.empty()) return batch;

  // Lossguide takes one entry per call: the highest gain, with ties going to the smaller order
  // key.
  if (p.grow_policy == config::GrowPolicy::Lossguide) {
    std::size_t top = 0;
    for (std::size_t i = 1; i < pool.size(); ++i) {
      const Entry& a = pool[i];
      const Entry& b = pool[top];
      if (a.best.gain > b.best.gain || (a.best.gain == b.best.gain && a.order < b.order)) top = i;
    }
    Entry e = std::move(pool[top]);
    // The last entry fills the hole left by the taken one. Pool order does not matter here because
    // selection scans all entries.
    if (top + 1 != pool.size()) pool[top] = std::move(pool.back());
    pool.pop_back();
    if (expandable(e, p, n_leaves)) {
      // Splitting one leaf adds one leaf net, so the count rises by one per accepted entry.
      ++n_leaves;
      batch.push_back(std::move(e));
    } else {
      to_leaf(e);
    }
    return batch;
  }

  // Depth-wise (and any other policy): smallest order key first, one depth at a time.
  std::stable_sort(pool.begin(), pool.end(),
                   [](const Entry& a, const Entry& b) { return a.order > b.order; });
  const std::uint64_t depth = pool.back().depth;
  // Taking stops at the first entry of another depth or at 256 accepted nodes. Entries turned into
  // leaves do not count toward the cap, and the rest stay for the next call.
  while (!pool.empty() && pool.back().depth == depth && batch.size() < kBatchCap) {
    Entry e = std::move(pool.back());
    pool.pop_back();
    if (expandable(e, p, n_leaves)) {
      ++n_leaves;
      batch.push_back(std::move(e));
    } else {
      to_leaf(e);
    }
  }
  return batch;
}

}  // namespace tervane::tree::builder::multi
