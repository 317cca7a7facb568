#pragma once
// Where node histograms come from. The builders see only HistogramBackend; the CPU backend
// sums on the pool, a GPU backend may stand in for it. A histogram is one GradStats cell per
// global bin of the binned index, in bin order.
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/ghist_index.h"
#include "grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/histogram/sum_plan.h"

namespace tervane::tree::histogram {

// One histogram of a batch: the rows to sum and the cells to fill; with `sum` set, also the
// sum of the rows' pairs, added in row order from zero (sum_rows' bits).
struct HistJob {
  std::span<const std::uint32_t> rows;
  std::span<GradStats> hist;
  GradStats* sum = nullptr;
};

// Implementations are shared between threads and may be called from several at once.
class HistogramBackend {
 public:
  virtual ~HistogramBackend() = default;

  // Fills every cell of hist (the index's bin count long) with the sums of the listed rows'
  // pairs that fall in its bin. What hist held before does not matter.
  virtual void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const GradPair> grads, std::span<GradStats> hist) const = 0;

  // As build, but only the cells of the listed features (ascending, distinct) need be the
  // sums; the others are left zero or whatever build gives them. Backends that cannot narrow
  // the work build every cell.
  virtual void build_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                              std::span<const GradPair> grads,
                              std::span<const std::uint32_t> features,
                              std::span<GradStats> hist) const {
    (void)features;
    build(index, rows, grads, hist);
  }

  // Fills every job's cells as build (features empty) or build_features would, and the
  // sums asked for. Backends that can spread many nodes over their workers at once do; the
  // others build in turn, each sum added up on the pool beside its build.
  virtual void build_many(const data::GHistIndex& index, std::span<const HistJob> jobs,
                          std::span<const GradPair> grads,
                          std::span<const std::uint32_t> features) const;

  // Whether build leaves +0.0 in every cell no listed row falls in, so that a caller may
  // touch only the rows' cells.
  virtual bool zero_outside_rows() const noexcept { return false; }

  // Whether build_range (range_build.h) gives this backend's cells, one feature range at a
  // time.
  virtual bool builds_ranges() const noexcept { return false; }

  // Called at the start of every tree, before any build for it, with that tree's gradients.
  virtual void prepare(const data::GHistIndex& index,
                       std::span<const GradPair> grads) const = 0;
};

// How a CPU build sums a node. Auto chooses by the node's rows, the index's layout and the
// pool; the others force one path, so that tests and benchmarks can compare them.
enum class HistPath : std::uint8_t {
  Auto,
  Serial,     // the serial walk on the calling thread
  ByFeature,  // tasks of whole features over the feature-major columns (panics without them)
  RowBlocks,  // row blocks, each into its own partial, added up in block order
};

// Stateless apart from its path. Cells equal the serial walk's except on the row-block path
// (scattered rows of a large dataset, or an index without complete feature-major columns),
// whose f64 rounding follows the blocks; the blocks follow the node's row count only, so no
// cell depends on the pool's thread count.
class CpuBackend final : public HistogramBackend {
 public:
  CpuBackend() = default;
  explicit CpuBackend(HistPath path) : path_(path) {}

  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const GradPair> grads, std::span<GradStats> hist) const override;
  // Walks only the listed features' columns when the full build would sum each cell in row
  // order (the serial and by-feature paths), so those cells equal the full build's exactly.
  void build_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                      std::span<const GradPair> grads, std::span<const std::uint32_t> features,
                      std::span<GradStats> hist) const override;
  // The jobs' pieces (whole small nodes, row blocks, feature groups) share one parallel
  // pass, and the row blocks' partials are added up in block order per node, so every cell
  // equals the one-job build's.
  void build_many(const data::GHistIndex& index, std::span<const HistJob> jobs,
                  std::span<const GradPair> grads,
                  std::span<const std::uint32_t> features) const override;
  // Every path starts from +0.0 and only adds.
  bool zero_outside_rows() const noexcept override { return true; }
  // The automatic choice of paths is the one build_range follows.
  bool builds_ranges() const noexcept override { return path_ == HistPath::Auto; }
  void prepare(const data::GHistIndex&, std::span<const GradPair>) const override {}

 private:
  HistPath path_ = HistPath::Auto;
};

}  // namespace tervane::tree::histogram
