// Data preparation per tree method, and the mapping of a tree method to its builder.
#include "training/prepare.h"

#include <algorithm>
#include <vector>

#include "backend/wgpu_hist.h"
#include "data/feature_rows.h"
#include "error.h"
#include "tree/builder/exact.h"
#include "tree/builder/hist_tree/cpu_backend.h"
#include "tree/builder/hist_tree/hist_builder.h"
#include "training/trainer.h"

namespace tervane::training {
namespace {

using config::GrowPolicy;
using config::TreeMethod;

// Histograms are narrowed to the tree's features when they are at most this fraction of all.
constexpr std::size_t kNarrowHistRatio = 4;

// A feature type with bit 0 set counts as categorical.
bool has_categorical(const data::DMatrix& m) {
  const auto& types = m.feature_types();
  return std::any_of(types.begin(), types.end(), [](std::uint8_t t) { return (t & 1u) != 0; });
}

// True when the data has no weights at all, or when none of its weights is exactly zero.
bool no_zero_weights(const data::DMatrix& m) {
  const auto& w = m.weights();
  return !w || std::none_of(w->begin(), w->end(), [](float v) { return v == 0.0f; });
}

// columns_left_out: the matrix selects the filled columns of the dataset.
HistogramData histogram_data(const config::TrainingParams& params, const data::DMatrix& dtrain,
                             bool columns_left_out) {
  // Cuts and the binned index are built here once, from the matrix the trainer passes, which is
  // the column selection when there is one.
  HistogramData h;
  h.index = data::GHistIndex::from_dmatrix(dtrain, data::HistCuts::from_dmatrix(dtrain, params.max_bin),
                                           columns_left_out);
  // Built once per training; an index rebuilt every round (approx) would pay for it each round.
  if (h.index.column_bins.layout == data::ColumnLayout::Absent) {
    h.index.feature_rows = data::FeatureRows::build(h.index);
  }
  // The metal device is always refused here. For wgpu the backend is owned by the returned value,
  // and h.backend points into it, so the two must stay together.
  switch (params.device) {
    case config::Device::Cpu:
      h.backend = &tree::builder::hist_tree::CPU_BACKEND;
      break;
    case config::Device::Metal:
      throw TervaneError::invalid_parameter("device",
                                            "`metal` requires building with the `metal` feature on macOS");
    case config::Device::Wgpu:
      h.owned_backend = backend::WgpuHistBackend::create(h.index);
      h.backend = h.owned_backend.get();
      break;
  }
  h.no_zero_weights = no_zero_weights(dtrain);
  return h;
}

// What one histogram tree is grown with besides its index and gradients.
struct HistTreeSetup {
  // Set to the CPU backend by build_tree; the hist path swaps in the backend that histogram_data
  // chose.
  const tree::histogram::HistogramBackend* backend = nullptr;
  const tree::builder::BuilderConfig* config = nullptr;
  const tree::ReuseSet* reuse = nullptr;  // in the index's numbering
  std::uint64_t n_features = 0;           // the dataset's
  std::uint64_t seed = 0;                 // gradient quantization
};

// Grows one histogram tree. The reuse lookups are built against this index, and the builder shares
// the caller's histogram pool and lossguide memo, so those outlive this call.
tree::builder::hist_tree::BuiltTree grow_hist(const config::TrainingParams& params,
                                              const data::GHistIndex& index, const HistTreeSetup& setup,
                                              const TreeInput& input, tree::ColumnSampler& sampler,
                                              bool want_leaf_rows, tree::builder::hist_tree::HistPool& pool,
                                              tree::builder::hist_tree::LossguideMemo& memo) {
  std::optional<tree::HistReuse> lookups;
  if (setup.reuse != nullptr) lookups.emplace(*setup.reuse, index);
  tree::builder::hist_tree::HistTreeBuilder builder(params, *setup.backend,
                                                    lookups ? &*lookups : nullptr, setup.seed);
  builder.search.config = *setup.config;
  builder.pool = &pool;
  builder.memo = &memo;
  // Every node samples within the tree's set; a small set (an explainable-boosting term's
  // features) spares summing the others' bins.
  std::vector<std::uint32_t> narrowed;
  // Narrowing applies when the tree's drawn set is at most a quarter of the dataset's features.
  // With 100 features, a set of 25 is narrowed and one of 26 is not. The set is sorted and
  // deduplicated first.
  if (sampler.drawn_tree_size() * kNarrowHistRatio <= setup.n_features) {
    narrowed = *sampler.tree_set();
    std::sort(narrowed.begin(), narrowed.end());
    narrowed.erase(std::unique(narrowed.begin(), narrowed.end()), narrowed.end());
    builder.hist_features = narrowed;
  }
  return builder.grow_tree(index, input.gradients, input.rows, sampler, want_leaf_rows);
}

}  // namespace

// Checks that the tree method, grow policy and sampling go together, then prepares the data its
// builder needs. The exact method gets sorted columns and hist gets a full histogram index now.
// With a constant hessian, approx keeps only an empty slot that build_tree fills on first use;
// otherwise it keeps column data for cuts weighted by hessians.
Prepared Run::prepare() const {
  const bool const_hess = loss->const_hess();
  if (params.tree_method == TreeMethod::Exact) {
    if (params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0) {
      throw TervaneError::invalid_parameter(
          "sampling_method",
          "`gradient_based` sampling requires `tree_method=hist` or `approx`; `exact` supports only `uniform`");
    }
    if (params.grow_policy == GrowPolicy::Lossguide) {
      throw TervaneError::invalid_parameter("grow_policy", "`lossguide` growth requires `tree_method=hist`");
    }
    if (params.grow_policy == GrowPolicy::Symmetric) {
      throw TervaneError::invalid_parameter("grow_policy",
                                            "`symmetric` growth requires `tree_method=hist` or `approx`");
    }
  } else if (params.grow_policy == GrowPolicy::Symmetric && has_categorical(dtrain)) {
    throw TervaneError::invalid_parameter("grow_policy",
                                          "`symmetric` growth does not support categorical features");
  }
  // A null selection means the full dataset is used, with no renumbering.
  std::shared_ptr<const ColumnSelection> selection = ColumnSelection::of(dtrain);
  const data::DMatrix& matrix = selection ? selection->matrix : dtrain;
  Prepared p = [&] {
    if (params.tree_method == TreeMethod::Exact) {
      return Prepared{ExactData{tree::builder::exact::SortedColumns::from_dmatrix(matrix)}};
    }
    if (params.tree_method == TreeMethod::Approx) {
      Prepared approx{ApproxData{}};
      ApproxData& a = std::get<ApproxData>(approx.data);
      a.const_hess = const_hess;
      if (!const_hess) a.columns = data::ColumnSource::from_dmatrix(matrix);
      return approx;
    }
    return Prepared{histogram_data(params, matrix, selection != nullptr)};
  }();
  p.selection = std::move(selection);
  return p;
}

// Keeps a selection only when the present columns are nonempty and make up at most half of all
// columns. With 10 columns, 5 present gives a selection and 6 gives none.
std::shared_ptr<const ColumnSelection> ColumnSelection::of(const data::DMatrix& dtrain) {
  // Most tables fill over half their columns within a row or two: the sweep stops there.
  std::vector<std::uint32_t> present = dtrain.present_columns(dtrain.n_cols() / 2);
  if (present.empty() || present.size() * 2 > dtrain.n_cols()) return nullptr;
  data::DMatrix matrix = dtrain.select_columns(present);
  return std::make_shared<const ColumnSelection>(
      ColumnSelection{std::make_shared<const std::vector<std::uint32_t>>(std::move(present)), std::move(matrix)});
}

// With a selection, the sampler and reuse records are renumbered into the selected columns, the
// builder works in that numbering, and the tree is mapped back to dataset features before it is
// returned.
GrownTree Prepared::build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const TreeInput& input, tree::ColumnSampler& sampler,
                               tree::ReuseSet* reuse, std::uint64_t seed,
                               bool want_leaf_rows) const {
  GrownTree out;
  // Builders number features as the data above does.
  const tree::builder::BuilderConfig config = builder_config(params);
  std::optional<tree::ReuseSet> selected_reuse;
  const tree::ReuseSet* records = reuse;
  if (selection) {
    sampler.renumber(selection->columns);
    if (reuse != nullptr) records = &selected_reuse.emplace(reuse->select(*selection->columns));
  }
  // The CPU backend here serves the approx path; the hist path replaces it with the backend
  // histogram_data chose.
  HistTreeSetup setup{&tree::builder::hist_tree::CPU_BACKEND, &config, records, dtrain.n_cols(), seed};
  if (const auto* exact = std::get_if<ExactData>(&data)) {
    std::optional<tree::ReuseSet> copy;
    if (records != nullptr) copy = *records;
    tree::builder::exact::ExactTreeBuilder builder(config, std::move(copy));
    auto built = builder.build_inner(exact->columns, binned(dtrain), input.gradients, input.rows,
                                     sampler, want_leaf_rows);
    out = GrownTree{std::move(built.tree), std::move(built.leaves)};
  } else if (const auto* hist = std::get_if<HistogramData>(&data)) {
    setup.backend = hist->backend;
    auto built = grow_hist(params, hist->index, setup, input, sampler, want_leaf_rows, *hist_pool,
                           *lossguide_memo);
    out = GrownTree{std::move(built.tree), std::move(built.leaf_rows)};
  } else {
    const auto& approx = std::get<ApproxData>(data);
    const auto build_index = [&] { return approx_index_of(params, dtrain, input.gradients); };
    std::optional<data::GHistIndex> own;
    const data::GHistIndex* index = nullptr;
    // A constant hessian means one approx index serves the whole training. Otherwise the index
    // depends on the round's gradients: it is shared through round_index when the caller supplies
    // one, and built for this tree alone when not.
    if (approx.const_hess) {
      index = &approx.index.get_or_init(build_index);
    } else if (input.round_index != nullptr) {
      index = &input.round_index->get_or_init(build_index);
    } else {
      own.emplace(build_index());
      index = &*own;
    }
    auto built = grow_hist(params, *index, setup, input, sampler, want_leaf_rows, *hist_pool,
                           *lossguide_memo);
    out = GrownTree{std::move(built.tree), std::move(built.leaf_rows)};
  }
  // Renumbering comes before recording, so the caller's reuse set stores the tree in dataset
  // numbering, the same numbering it was passed in.
  if (selection) out.tree.renumber_features(*selection->columns);
  // Leaf rows are dropped when not wanted, whichever builder returned them.
  if (!want_leaf_rows) out.leaf_rows.clear();
  if (reuse != nullptr) reuse->record_tree(out.tree);
  return out;
}

// The config built from params is remapped into the selected columns' numbering whenever a
// selection exists.
tree::builder::BuilderConfig Prepared::builder_config(const config::TrainingParams& params) const {
  tree::builder::BuilderConfig config(params);
  if (selection) config.renumber(*selection->columns);
  return config;
}

// Fills the shared approx index early from the given gradients. It acts only for approx with a
// constant hessian, and after the first fill the call changes nothing.
void Prepared::fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                 std::span<const GradPair> gradients) const {
  const auto* approx = std::get_if<ApproxData>(&data);
  if (approx == nullptr || !approx->const_hess) return;
  approx->index.get_or_init([&] { return approx_index_of(params, dtrain, gradients); });
}

// Without column data, which is the constant-hessian case, the cuts come from approx_index.
// Otherwise the cuts are weighted by the hessians of the given gradients. Either way, the index is
// built with left-out columns whenever a selection exists.
data::GHistIndex Prepared::approx_index_of(const config::TrainingParams& params,
                                           const data::DMatrix& dtrain,
                                           std::span<const GradPair> gradients) const {
  const auto& approx = std::get<ApproxData>(data);
  const data::DMatrix& matrix = binned(dtrain);
  const bool left_out = selection != nullptr;
  if (!approx.columns) return approx_index(params.max_bin, matrix, gradients, approx.const_hess, left_out);
  data::HistCuts cuts = data::HistCuts::from_dmatrix_hessians(
      matrix, *approx.columns, params.max_bin, data::HessianColumn{gradients, 1, 0}, approx.const_hess);
  return data::GHistIndex::from_dmatrix(matrix, std::move(cuts), left_out);
}

// Builds hessian-aware cuts over all of dtrain, then indexes dtrain against them.
data::GHistIndex approx_index(std::uint64_t max_bin, const data::DMatrix& dtrain,
                              std::span<const GradPair> gradients, bool const_hess,
                              bool columns_left_out) {
  data::HistCuts cuts = data::HistCuts::from_dmatrix_hessians(dtrain, max_bin, gradients, const_hess);
  return data::GHistIndex::from_dmatrix(dtrain, std::move(cuts), columns_left_out);
}

}  // namespace tervane::training
