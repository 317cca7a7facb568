#include "tree/histogram/backend.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "tree/histogram/driver.h"
#include "tree/histogram/feature_slices.h"
#include "tree/histogram/kernels.h"
#include "tree/histogram/row_ids.h"
#include "tree/histogram/walk.h"

namespace tervane::tree::histogram {
namespace {

static_assert(std::is_trivially_copyable_v<GradStats> && sizeof(GradStats) == 2 * sizeof(double));

// +0.0 in every cell, as one memset: a cell-by-cell fill does not become one.
void zero_cells(std::span<GradStats> hist) {
  if (!hist.empty()) std::memset(static_cast<void*>(hist.data()), 0, hist.size_bytes());
}

void serial_walk(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                 std::span<const GradPair> grads, std::span<GradStats> hist) {
  zero_cells(hist);
  walk::accumulate(index, rows, grads, hist);
}

// The row-order sum of the rows' pairs; with check, the ids are checked first (otherwise a
// walk over the same rows has checked them).
GradStats row_sum(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                  std::span<const GradPair> grads, bool check) {
  if (check) check_row_ids(scan_rows(rows), index, grads.size());
  GradStats sum;
  for (const std::uint32_t r : rows) sum.add(grads[r]);
  return sum;
}

void row_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const GradPair> grads, std::span<GradStats> hist, std::size_t threads) {
  if (rows.empty()) return serial_walk(index, rows, grads, hist);
  driver::row_blocks<GradStats>(
      rows, driver::fixed_blocks(rows.size(), threads), hist,
      [&](std::span<const std::uint32_t> block, std::span<GradStats> partial) {
        walk::accumulate(index, block, grads, partial);
      });
}

void by_feature(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                const RowScan& scan, std::span<const GradPair> grads, std::span<GradStats> hist,
                std::size_t threads) {
  TERVANE_CHECK(index.column_bins.layout == data::ColumnLayout::Dense,
                "by-feature histograms need complete feature-major columns");
  check_index_shape(index);
  check_row_ids(scan, index, grads.size());
  if (scan.run) {
    const kernels::RunRows run{rows.empty() ? 0 : rows[0]};
    driver::by_feature(index, run, rows.size(), grads.data(), hist, threads);
  } else {
    driver::by_feature(index, kernels::ListRows{rows.data()}, rows.size(), grads.data(), hist,
                       threads);
  }
}

// How build_many sums one job; each shape gives the cells build or build_features gives.
enum class JobShape : std::uint8_t {
  Serial,   // one piece: the serial walk
  Blocks,   // the row blocks of the job's row count, added up in block order
  Columns,  // groups of whole features over the feature-major columns
  Narrowed, // the listed features' columns only, into cells zeroed by the plan
};

struct JobPlan {
  JobShape shape = JobShape::Serial;
  bool run = false;
  std::size_t pieces = 1;
  std::size_t block_rows = 0;                           // Blocks
  std::uint64_t group = 0;                              // Columns: features per piece
  std::vector<FeatureSlice<GradStats>> slices;          // Columns
};

struct Piece {
  std::size_t job = 0;
  std::size_t part = 0;  // block, feature group or listed feature
};

// The piece that sums a row-block job's rows; other shapes sum them in their first piece,
// whose walk reads every row's pair in row order anyway.
constexpr std::size_t kSumPart = static_cast<std::size_t>(-1);

// Row-block partials summed before each fold into the histograms: a few per thread, within
// this many bytes.
constexpr std::size_t kWaveBytes = std::size_t{8} << 20;
// Cells per fold task: a level's first nodes have few histograms between them, and with
// kReduceCells-sized tasks half the threads would sit out their fold.
constexpr std::size_t kFoldCells = 512;

JobPlan plan_job(const data::GHistIndex& index, const HistJob& job,
                 std::span<const GradPair> grads, std::span<const std::uint32_t> features,
                 std::size_t threads) {
  const std::size_t n = job.rows.size();
  const bool dense_columns = index.column_bins.layout == data::ColumnLayout::Dense;
  const auto blocks = [&] {
    JobPlan plan;
    if (n == 0) return plan;
    plan.shape = JobShape::Blocks;
    plan.block_rows = driver::fixed_blocks(n, threads).block_rows;
    plan.pieces = (n + plan.block_rows - 1) / plan.block_rows;
    return plan;
  };
  // Narrowed builds walk only the listed features' columns, whenever they are complete.
  const bool listed = !features.empty() && dense_columns;
  if (!listed && !backend_shares_out(index, n)) return JobPlan{};
  // Row blocks exactly where sum_order says; rows whose ends rule out a run need no scan.
  if (sum_order(index, n, !plainly_scattered(index, job.rows)) == SumOrder::Blocks) return blocks();
  // Row-major codes are read by row blocks alone; a node sum_order adds in row order is one
  // block.
  if (!dense_columns) return blocks();
  const RowScan scan = scan_rows_parallel(job.rows);
  if (sum_order(index, n, scan.run) == SumOrder::Blocks) return blocks();
  if (!listed && threads < 2) return JobPlan{};
  check_index_shape(index);
  check_row_ids(scan, index, grads.size());
  JobPlan plan;
  plan.run = scan.run;
  if (listed) {
    TERVANE_CHECK(job.hist.size() == index.total_bins(), "histogram of another bin count");
    for (const std::uint32_t f : features) {
      TERVANE_CHECK(f < index.n_features, "histogram feature beyond the index");
    }
    zero_cells(job.hist);
    plan.shape = JobShape::Narrowed;
    plan.pieces = n < kParallelHistRows ? 1 : features.size();
    return plan;
  }
  plan.shape = JobShape::Columns;
  plan.group = driver::features_per_task(index.n_features, threads);
  plan.pieces = (index.n_features + plan.group - 1) / plan.group;
  plan.slices = feature_slices(index, job.hist, 1);
  return plan;
}

template <class Code, class Rows>
void column_piece(const data::GHistIndex& index, const Code* codes, Rows rows,
                  const HistJob& job, const JobPlan& plan, std::size_t part,
                  std::span<const GradPair> grads, std::span<const std::uint32_t> features) {
  const std::size_t n = job.rows.size();
  GradStats* sum = part == 0 ? job.sum : nullptr;
  if (plan.shape == JobShape::Columns) {
    const std::size_t f0 = part * plan.group;
    const std::size_t f1 = std::min<std::size_t>(index.n_features, f0 + plan.group);
    driver::feature_task<GradStats>(index, codes, rows, n, grads.data(),
                                    std::span<const FeatureSlice<GradStats>>(plan.slices),
                                    job.hist, f0, f1, sum);
    return;
  }
  const auto listed = plan.pieces == 1 ? features : features.subspan(part, 1);
  for (const std::uint32_t f : listed) {
    const Code* col = codes + static_cast<std::uint64_t>(f) * index.n_rows;
    kernels::column_groups(&col, 1, grads.data(), rows, n, job.hist.data(), 0, sum);
    sum = nullptr;
  }
}

void run_piece(const data::GHistIndex& index, const HistJob& job, const JobPlan& plan,
               std::size_t part, std::span<const GradPair> grads,
               std::span<const std::uint32_t> features, std::vector<GradStats>* partial) {
  switch (plan.shape) {
    case JobShape::Serial:
      serial_walk(index, job.rows, grads, job.hist);
      if (job.sum != nullptr) *job.sum = row_sum(index, job.rows, grads, false);
      return;
    case JobShape::Blocks: {
      if (part == kSumPart) {
        // Runs beside the blocks, which check their own rows: check them here first.
        *job.sum = row_sum(index, job.rows, grads, true);
        return;
      }
      TERVANE_CHECK(partial != nullptr, "row block without a partial");
      const std::size_t lo = part * plan.block_rows;
      const auto block = job.rows.subspan(lo, std::min(plan.block_rows, job.rows.size() - lo));
      if (partial->size() == job.hist.size()) {
        zero_cells(*partial);
      } else {
        partial->assign(job.hist.size(), GradStats{});
      }
      walk::accumulate(index, block, grads, std::span<GradStats>(*partial));
      return;
    }
    case JobShape::Columns:
    case JobShape::Narrowed:
      break;
  }
  const auto walk = [&](const auto* codes) {
    if (plan.run) {
      const kernels::RunRows rows{job.rows.empty() ? 0 : job.rows[0]};
      column_piece(index, codes, rows, job, plan, part, grads, features);
    } else {
      column_piece(index, codes, kernels::ListRows{job.rows.data()}, job, plan, part, grads,
                   features);
    }
  };
  if (index.column_bins.codes.width() == data::BinWidth::U16) {
    walk(index.column_bins.codes.u16().data());
  } else {
    walk(index.column_bins.codes.u32().data());
  }
}

// Folds the partials of consecutive row-block pieces into their jobs' histograms: a job's
// first block is copied in, later ones added on, in block order.
void fold_blocks(std::span<const Piece> pieces, std::span<const HistJob> jobs,
                 std::span<std::vector<GradStats>> partials) {
  struct Run {
    std::size_t job;
    std::size_t first_block;
    std::size_t first_slot;
    std::size_t count;
  };
  std::vector<Run> runs;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (runs.empty() || runs.back().job != pieces[k].job) {
      runs.push_back({pieces[k].job, pieces[k].part, k, 0});
    }
    ++runs.back().count;
  }
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (run, first cell)
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (std::size_t c = 0; c < jobs[runs[i].job].hist.size(); c += kFoldCells) {
      tasks.emplace_back(i, c);
    }
  }
  parallel::parallel_for(0, tasks.size(), 1, [&](std::size_t t, std::size_t) {
    const Run& run = runs[tasks[t].first];
    const std::span<GradStats> hist = jobs[run.job].hist;
    const std::size_t lo = tasks[t].second;
    const std::size_t hi = std::min(hist.size(), lo + kFoldCells);
    std::size_t b = 0;
    if (run.first_block == 0) {
      const GradStats* p = partials[run.first_slot].data();
      for (std::size_t c = lo; c < hi; ++c) hist[c] = p[c];
      b = 1;
    }
    for (; b < run.count; ++b) {
      const GradStats* p = partials[run.first_slot + b].data();
      for (std::size_t c = lo; c < hi; ++c) hist[c] = p[c] + hist[c];
    }
  });
}

}  // namespace

void HistogramBackend::build_many(const data::GHistIndex& index, std::span<const HistJob> jobs,
                                  std::span<const GradPair> grads,
                                  std::span<const std::uint32_t> features) const {
  for (const HistJob& job : jobs) {
    const auto fill = [&] {
      if (features.empty()) {
        build(index, job.rows, grads, job.hist);
      } else {
        build_features(index, job.rows, grads, features, job.hist);
      }
    };
    if (job.sum == nullptr) {
      fill();
      continue;
    }
    const auto sum = [&] { return row_sum(index, job.rows, grads, true); };
    if (parallel::current_num_threads() > 1) {
      *job.sum = parallel::join(sum, fill).first;
    } else {
      *job.sum = sum();
      fill();
    }
  }
}

void CpuBackend::build_many(const data::GHistIndex& index, std::span<const HistJob> jobs,
                            std::span<const GradPair> grads,
                            std::span<const std::uint32_t> features) const {
  if (path_ != HistPath::Auto) return HistogramBackend::build_many(index, jobs, grads, features);
  const std::size_t threads = parallel::current_num_threads();
  // Small nodes of a full build are planned without looking at their rows; the others scan
  // them (and narrowed builds zero their cells) in a pass of their own.
  const bool quick_plans =
      features.empty() && std::all_of(jobs.begin(), jobs.end(), [&](const HistJob& j) {
        return !backend_shares_out(index, j.rows.size());
      });
  const auto plan = [&](std::size_t j) { return plan_job(index, jobs[j], grads, features, threads); };
  std::vector<JobPlan> plans;
  if (quick_plans) {
    plans.reserve(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) plans.push_back(plan(j));
  } else {
    plans = parallel::parallel_map(jobs.size(), plan);
  }
  TERVANE_CHECK(plans.size() == jobs.size(), "histogram plans lost jobs");
  // Whole-node, feature and sum pieces first, then the row blocks in (job, block) order.
  std::vector<Piece> pieces;
  std::size_t first_block = 0;
  for (const bool blocks : {false, true}) {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if ((plans[j].shape == JobShape::Blocks) != blocks) continue;
      for (std::size_t part = 0; part < plans[j].pieces; ++part) pieces.push_back({j, part});
    }
    if (blocks) break;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (plans[j].shape == JobShape::Blocks && jobs[j].sum != nullptr) {
        pieces.push_back({j, kSumPart});
      }
    }
    first_block = pieces.size();
  }
  const std::size_t bytes = std::max<std::size_t>(index.total_bins() * sizeof(GradStats), 1);
  // One thread folds each block while its partial is still in cache.
  const std::size_t wave = threads < 2 ? 1 : std::max(threads, kWaveBytes / bytes);
  std::vector<std::vector<GradStats>> partials(std::min(wave, pieces.size() - first_block));
  std::size_t begin = 0;
  std::size_t next = first_block;
  do {
    const std::size_t end = std::min(pieces.size(), next + wave);
    parallel::parallel_for(begin, end, 1, [&](std::size_t k, std::size_t) {
      const Piece& p = pieces[k];
      std::vector<GradStats>* partial = k >= next ? &partials[k - next] : nullptr;
      run_piece(index, jobs[p.job], plans[p.job], p.part, grads, features, partial);
    });
    fold_blocks(std::span<const Piece>(pieces).subspan(next, end - next), jobs, partials);
    begin = next = end;
  } while (next < pieces.size());
}

void CpuBackend::build_features(const data::GHistIndex& index,
                                std::span<const std::uint32_t> rows,
                                std::span<const GradPair> grads,
                                std::span<const std::uint32_t> features,
                                std::span<GradStats> hist) const {
  if (path_ != HistPath::Auto) return build(index, rows, grads, hist);
  const HistJob job{rows, hist};
  build_many(index, std::span<const HistJob>(&job, 1), grads, features);
}

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> grads, std::span<GradStats> hist) const {
  const std::size_t threads = parallel::current_num_threads();
  switch (path_) {
    case HistPath::Serial:
      return serial_walk(index, rows, grads, hist);
    case HistPath::RowBlocks:
      return row_blocks(index, rows, grads, hist, threads);
    case HistPath::ByFeature:
      return by_feature(index, rows, scan_rows_parallel(rows), grads, hist, threads);
    case HistPath::Auto:
      break;
  }
  if (!backend_shares_out(index, rows.size())) return serial_walk(index, rows, grads, hist);
  const HistJob job{rows, hist};
  build_many(index, std::span<const HistJob>(&job, 1), grads, {});
}

}  // namespace tervane::tree::histogram
