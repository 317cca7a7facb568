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

bool has_categorical(const data::DMatrix& m) {
  const auto& types = m.feature_types();
  return std::any_of(types.begin(), types.end(), [](std::uint8_t t) { return (t & 1u) != 0; });
}

bool no_zero_weights(const data::DMatrix& m) {
  const auto& w = m.weights();
  return !w || std::none_of(w->begin(), w->end(), [](float v) { return v == 0.0f; });
}

HistogramData histogram_data(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  HistogramData h;
  h.index = data::GHistIndex::from_dmatrix(dtrain, data::HistCuts::from_dmatrix(dtrain, params.max_bin));
  // Built once per training; an index rebuilt every round (approx) would pay for it each round.
  if (h.index.column_bins.layout == data::ColumnLayout::Absent) {
    h.index.feature_rows = data::FeatureRows::build(h.index);
  }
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

tree::builder::hist_tree::BuiltTree grow_hist(const config::TrainingParams& params,
                                         const data::GHistIndex& index,
                                         const tree::histogram::HistogramBackend& backend,
                                         const TreeInput& input, tree::ColumnSampler& sampler,
                                         const tree::ReuseSet* reuse, std::uint64_t seed,
                                         bool want_leaf_rows, tree::builder::hist_tree::HistPool& pool,
                                         tree::builder::hist_tree::LossguideMemo& memo) {
  std::optional<tree::HistReuse> lookups;
  if (reuse != nullptr) lookups.emplace(*reuse, index);
  tree::builder::hist_tree::HistTreeBuilder builder(params, backend, lookups ? &*lookups : nullptr, seed);
  builder.pool = &pool;
  builder.memo = &memo;
  // Every node samples within the tree's set; a small set (an explainable-boosting term's
  // features) spares summing the others' bins.
  std::vector<std::uint32_t> narrowed;
  if (const auto& set = sampler.tree_set(); set && set->size() * kNarrowHistRatio <= index.n_features) {
    narrowed = *set;
    std::sort(narrowed.begin(), narrowed.end());
    narrowed.erase(std::unique(narrowed.begin(), narrowed.end()), narrowed.end());
    builder.hist_features = narrowed;
  }
  return builder.grow_tree(index, input.gradients, input.rows, sampler, want_leaf_rows);
}

}  // namespace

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
    return Prepared{ExactData{tree::builder::exact::SortedColumns::from_dmatrix(dtrain)}};
  }
  if (params.grow_policy == GrowPolicy::Symmetric && has_categorical(dtrain)) {
    throw TervaneError::invalid_parameter("grow_policy",
                                          "`symmetric` growth does not support categorical features");
  }
  if (params.tree_method == TreeMethod::Approx) {
    Prepared p{ApproxData{}};
    ApproxData& a = std::get<ApproxData>(p.data);
    a.const_hess = const_hess;
    if (!const_hess) a.columns = data::ColumnSource::from_dmatrix(dtrain);
    return p;
  }
  return Prepared{histogram_data(params, dtrain)};
}

GrownTree Prepared::build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const TreeInput& input, tree::ColumnSampler& sampler,
                               tree::ReuseSet* reuse, std::uint64_t seed,
                               bool want_leaf_rows) const {
  GrownTree out;
  if (const auto* exact = std::get_if<ExactData>(&data)) {
    std::optional<tree::ReuseSet> copy;
    if (reuse != nullptr) copy = *reuse;
    tree::builder::exact::ExactTreeBuilder builder(params, std::move(copy));
    auto built = builder.build_inner(exact->columns, dtrain, input.gradients, input.rows, sampler,
                                     want_leaf_rows);
    out = GrownTree{std::move(built.tree), std::move(built.leaves)};
  } else if (const auto* hist = std::get_if<HistogramData>(&data)) {
    auto built = grow_hist(params, hist->index, *hist->backend, input, sampler, reuse, seed,
                           want_leaf_rows, *hist_pool, *lossguide_memo);
    out = GrownTree{std::move(built.tree), std::move(built.leaf_rows)};
  } else {
    const auto& approx = std::get<ApproxData>(data);
    const auto build_index = [&] { return approx_index_of(params, dtrain, input.gradients); };
    std::optional<data::GHistIndex> own;
    const data::GHistIndex* index = nullptr;
    if (approx.const_hess) {
      index = &approx.index.get_or_init(build_index);
    } else if (input.round_index != nullptr) {
      index = &input.round_index->get_or_init(build_index);
    } else {
      own.emplace(build_index());
      index = &*own;
    }
    auto built = grow_hist(params, *index, tree::builder::hist_tree::CPU_BACKEND, input, sampler, reuse,
                           seed, want_leaf_rows, *hist_pool, *lossguide_memo);
    out = GrownTree{std::move(built.tree), std::move(built.leaf_rows)};
  }
  if (!want_leaf_rows) out.leaf_rows.clear();
  if (reuse != nullptr) reuse->record_tree(out.tree);
  return out;
}

void Prepared::fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                 std::span<const GradPair> gradients) const {
  const auto* approx = std::get_if<ApproxData>(&data);
  if (approx == nullptr || !approx->const_hess) return;
  approx->index.get_or_init([&] { return approx_index_of(params, dtrain, gradients); });
}

data::GHistIndex Prepared::approx_index_of(const config::TrainingParams& params,
                                           const data::DMatrix& dtrain,
                                           std::span<const GradPair> gradients) const {
  const auto& approx = std::get<ApproxData>(data);
  if (!approx.columns) return approx_index(params.max_bin, dtrain, gradients, approx.const_hess);
  data::HistCuts cuts = data::HistCuts::from_dmatrix_hessians(
      dtrain, *approx.columns, params.max_bin, data::HessianColumn{gradients, 1, 0}, approx.const_hess);
  return data::GHistIndex::from_dmatrix(dtrain, std::move(cuts));
}

data::GHistIndex approx_index(std::uint64_t max_bin, const data::DMatrix& dtrain,
                              std::span<const GradPair> gradients, bool const_hess) {
  data::HistCuts cuts = data::HistCuts::from_dmatrix_hessians(dtrain, max_bin, gradients, const_hess);
  return data::GHistIndex::from_dmatrix(dtrain, std::move(cuts));
}

}  // namespace tervane::training
