// Growing one round's trees.
#include "training/grow_round.h"

#include <fmt/format.h>

#include <cmath>

#include "error.h"
#include "panic.h"
#include "parallel/parallel.h"
#include "parallel/thread_pool.h"
#include "training/gradient_sampling.h"
#include "tree/builder/multi/multi_builder.h"
#include "tree/linear_fit.h"

namespace tervane::training {
namespace {

constexpr std::size_t kGatherChunk = 65536;
constexpr std::size_t kGatherRowsChunk = 8192;
constexpr std::size_t kFiniteChunk = 65536;

// Output k's column of a rows x n_outputs buffer.
void copy_column(std::span<const GradPair> from, std::uint64_t n_outputs, std::uint64_t k,
                 std::span<GradPair> to) {
  // `from` is rows x n_outputs row-major; `to` receives one cell per row.
  parallel::parallel_for(0, to.size(), kGatherChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) to[r] = from[r * n_outputs + k];
  });
}

// The buffer regrouped output-major: block k holds output k's column. Tasks take chunks of
// rows, so the buffer is read once whatever the number of outputs.
void gather_outputs(std::span<const GradPair> from, std::uint64_t n_outputs, std::vector<GradPair>& to) {
  to.resize(from.size());
  const std::uint64_t rows = from.size() / n_outputs;
  std::span<GradPair> out(to);
  // Each task reads its row range once and writes that range into every output's block.
  parallel::parallel_for(0, rows, kGatherRowsChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::uint64_t k = 0; k < n_outputs; ++k) {
      GradPair* block = out.data() + k * rows;
      for (std::size_t r = lo; r < hi; ++r) block[r] = from[r * n_outputs + k];
    }
  });
}

// The full gradients of a sample's rows at full size, zero elsewhere: a row kept with
// probability p < 1 scaled by 1 / p, a certain row unchanged.
void reweight_sampled(std::span<const GradPair> full, std::uint64_t width, const GradientSample& sample,
                      std::vector<GradPair>& out) {
  // Cells outside the sample stay zero, matching the layout of the sampled split gradients.
  out.assign(full.size(), GradPair{});
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    const std::uint64_t r = sample.rows[i];
    const float p = sample.probabilities[i];
    const float inverse = p >= 1.0f ? 1.0f : 1.0f / p;
    for (std::uint64_t k = 0; k < width; ++k) {
      const GradPair c = full[r * width + k];
      out[r * width + k] = p >= 1.0f ? c : GradPair{c.grad * inverse, c.hess * inverse};
    }
  }
}

void scale_tree(tree::RegTree& tree, const config::TrainingParams& params) {
  // Leaves take eta divided by the number of parallel trees, so the trees of one group average:
  // eta 0.3 with 3 trees scales each leaf by 0.1.
  const float factor = static_cast<float>(params.eta) / static_cast<float>(params.num_parallel_tree);
  tree.scale_leaves(factor);
}

}  // namespace

tree::ColumnSampler column_sampler(const Run& run, std::uint64_t seed) {
  const auto& fw = run.dtrain.feature_weights();
  std::optional<std::span<const float>> weights;
  if (fw) weights = std::span<const float>(*fw);
  return tree::ColumnSampler(run.dtrain.n_cols(), weights, seed, run.params.colsample_bytree,
                             run.params.colsample_bylevel, run.params.colsample_bynode);
}

bool gradient_sampling_active(const config::TrainingParams& params) {
  // A subsample of 1 or more turns gradient-based sampling off even when selected.
  return params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0;
}

std::vector<TreeSlot> round_slots(const Run& run, const Prepared& prepared,
                                  const std::optional<std::vector<RowList>>& subsets,
                                  std::span<const std::uint32_t> all_rows, bool dropped) {
  const config::TrainingParams& p = run.params;
  const std::uint64_t n_outputs = run.loss->n_outputs();
  const bool gbs = gradient_sampling_active(p);
  const auto* hist = std::get_if<HistogramData>(&prepared.data);
  const bool hist_full_weights = hist != nullptr && hist->no_zero_weights;
  const bool linear = p.linear_tree.has_value();
  std::vector<TreeSlot> slots;
  // Slots are ordered output-major, so slot i has group i / num_parallel_tree and parallel index i
  // % num_parallel_tree; grow_round's shared sample relies on parallel index 0 coming first in
  // each group.
  slots.reserve(n_outputs * p.num_parallel_tree);
  for (std::uint64_t k = 0; k < n_outputs; ++k) {
    for (std::uint64_t q = 0; q < p.num_parallel_tree; ++q) {
      TreeSlot s;
      s.group = k;
      s.parallel = q;
      // Subsets are reused cyclically: with 2 subsets and 3 parallel trees, tree 2 takes subset 0.
      s.rows = subsets ? std::span<const std::uint32_t>((*subsets)[q % subsets->size()]) : all_rows;
      const bool all = s.rows.size() == all_rows.size();
      // Margins can be updated from leaf rows only when the tree saw every row, no tree was
      // dropped, no gradient sample reweighted rows, and linear leaves are off or the histogram
      // data has no zero weights.
      s.margins_from_leaf_rows = !dropped && all && !gbs && (!linear || hist_full_weights);
      // Leaf rows are also collected for linear leaf fitting on such histogram data and for
      // Langevin leaf renewal.
      s.want_leaf_rows = s.margins_from_leaf_rows || (linear && hist_full_weights) || run.langevin.has_value();
      slots.push_back(s);
    }
  }
  return slots;
}

GrownTree grow_sampled_tree(const RoundContext& ctx, const TreeSlot& slot, const TreeInput& input,
                            tree::ColumnSampler& sampler, std::uint64_t quant_seed,
                            tree::ReuseSet* reuse) {
  const Run& run = ctx.run;
  GrownTree grown = ctx.prepared.build_tree(run.params, run.dtrain, input, sampler, reuse, quant_seed,
                                            slot.want_leaf_rows);
  if (run.langevin) {
    // The renewal slot index group x num_parallel_tree + parallel matches the slot's position in
    // round_slots' order.
    const RenewalContext renewal{run.dtrain,    ctx.clean_gradients, input.rows, grown.leaf_rows,
                                 ctx.n_outputs, ctx.iteration,       slot.group * run.params.num_parallel_tree + slot.parallel};
    run.langevin->renew_leaves(grown.tree, false, slot.group, renewal);
  }
  // The first round and single-leaf trees keep constant leaves.
  if (run.params.linear_tree && ctx.iteration != 0 && grown.tree.nodes.size() > 1) {
    tree::linear::fit_linear_leaves(grown.tree, run.dtrain, input.gradients, input.rows, *run.params.linear_tree,
                                    slot.want_leaf_rows ? &grown.leaf_rows : nullptr);
  }
  // Scaling comes last, so renewal and linear fitting work on unscaled leaf values.
  scale_tree(grown.tree, run.params);
  return grown;
}

std::vector<GrownTree> grow_round(const RoundContext& ctx, Rng& rng, std::span<const TreeSlot> slots,
                                  tree::ReuseSet* reuse, std::vector<GradPair>& scratch) {
  const Run& run = ctx.run;
  const config::TrainingParams& p = run.params;
  const std::uint64_t rows = run.dtrain.n_rows();
  const std::uint64_t n_out = ctx.n_outputs;
  const bool quantized = p.use_quantized_grad.has_value();
  const auto index_cell = [&](std::uint64_t k) -> const IndexCell* {
    return k < ctx.round_indexes.size() ? &ctx.round_indexes[k] : nullptr;
  };
  // Gradient sampling draws from the shared generator between trees, so only runs without it and
  // without a reuse set grow trees concurrently.
  const bool parallel_growth = slots.size() > 1 && reuse == nullptr && !gradient_sampling_active(p) &&
                               p.device == config::Device::Cpu && parallel::current_num_threads() >= 2;

  if (parallel_growth) {
    std::vector<tree::ColumnSampler> samplers;
    std::vector<std::uint64_t> quant_seeds;
    samplers.reserve(slots.size());
    // Every seed is drawn serially in slot order before any task starts, so the trees do not
    // depend on thread scheduling.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      samplers.push_back(column_sampler(run, rng.next_u64()));
      quant_seeds.push_back(quantized ? rng.next_u64() : 0);
    }
    std::span<const GradPair> grads = ctx.gradients;
    // Regrouping output-major makes each output a contiguous subspan that tasks read directly.
    if (n_out > 1) {
      gather_outputs(ctx.gradients, n_out, scratch);
      grads = scratch;
    }
    const auto output = [&](std::uint64_t k) { return grads.subspan(k * rows, rows); };
    ctx.prepared.fill_approx_cache(p, run.dtrain, output(0));
    // Indexes are initialised here, before the tasks, so the parallel trees only read them.
    for (std::uint64_t k = 0; k < ctx.round_indexes.size(); ++k) {
      ctx.round_indexes[k].get_or_init([&] { return ctx.prepared.approx_index_of(p, run.dtrain, output(k)); });
    }
    return parallel::parallel_map(slots.size(), [&](std::size_t i) {
      const TreeSlot& s = slots[i];
      const TreeInput input{output(s.group), s.rows, index_cell(s.group)};
      return grow_sampled_tree(ctx, s, input, samplers[i], quant_seeds[i], nullptr);
    });
  }

  std::vector<GrownTree> out;
  out.reserve(slots.size());
  const bool sampling = gradient_sampling_active(p);
  // With approx data a group's parallel trees share the sample drawn for p = 0.
  const bool share_sample = sampling && ctx.prepared.is_approx();
  std::optional<GradientSample> sample;
  for (const TreeSlot& s : slots) {
    std::span<const GradPair> grads = ctx.gradients;
    if (n_out > 1) {
      // The scratch column is overwritten for each slot; `grads` stays valid only until the next
      // slot.
      scratch.resize(rows);
      copy_column(ctx.gradients, n_out, s.group, scratch);
      grads = scratch;
    }
    std::span<const std::uint32_t> tree_rows = s.rows;
    if (sampling) {
      // With a shared sample, parallel index 0 draws and later trees of the group reuse it; when
      // no sample is drawn the full gradients and rows stay.
      if (!share_sample || s.parallel == 0) sample = gradient_based_sample(p.subsample, grads, 1, rng);
      if (sample) {
        tree_rows = sample->rows;
        grads = sample->gradients;
      }
    }
    // Per slot the generator is read as: sample seed (when drawn), column sampler seed, then
    // quantisation seed.
    tree::ColumnSampler sampler = column_sampler(run, rng.next_u64());
    const std::uint64_t quant_seed = quantized ? rng.next_u64() : 0;
    const TreeInput input{grads, tree_rows, index_cell(s.group)};
    out.push_back(grow_sampled_tree(ctx, s, input, sampler, quant_seed, reuse));
  }
  return out;
}

std::vector<GrownTree> grow_vector_trees(const RoundContext& ctx, Rng& rng,
                                         const tree::builder::multi::MultiGradients& gradients,
                                         const std::optional<std::vector<RowList>>& subsets,
                                         std::span<const std::uint32_t> all_rows) {
  const Run& run = ctx.run;
  // std::get throws std::bad_variant_access unless the prepared data is histogram data.
  const auto& hist = std::get<HistogramData>(ctx.prepared.data);
  const ColumnSelection* selection = ctx.prepared.selection.get();
  const tree::builder::multi::MultiTreeBuilder builder(ctx.prepared.builder_config(run.params));
  std::vector<GrownTree> out;
  out.reserve(run.params.num_parallel_tree);
  const bool sampling = gradient_sampling_active(run.params);
  std::vector<GradPair> leaf;
  for (std::uint64_t q = 0; q < run.params.num_parallel_tree; ++q) {
    std::span<const std::uint32_t> rows =
        subsets ? std::span<const std::uint32_t>((*subsets)[q % subsets->size()]) : all_rows;
    tree::builder::multi::MultiGradients grads = gradients;
    std::optional<GradientSample> sample;
    // The sample is drawn on the k-wide split gradients; leaf gradients of width m are reweighted
    // with the same rows and probabilities.
    if (sampling) sample = gradient_based_sample(run.params.subsample, gradients.split, gradients.k, rng);
    if (sample) {
      rows = sample->rows;
      grads.split = sample->gradients;
      if (gradients.leaf) {
        reweight_sampled(*gradients.leaf, gradients.m, *sample, leaf);
        grads.leaf = std::span<const GradPair>(leaf);
      }
    }
    tree::ColumnSampler sampler = column_sampler(run, rng.next_u64());
    // The sampler works in the selection's column numbering; the tree's features are mapped back
    // afterwards.
    if (selection != nullptr) sampler.renumber(selection->columns);
    auto built = builder.build(hist.index, grads, rows, sampler);
    if (selection != nullptr) built.tree.renumber_features(*selection->columns);
    GrownTree grown{std::move(built.tree), std::move(built.leaves)};
    if (run.langevin) {
      const RenewalContext renewal{run.dtrain,    ctx.clean_gradients, rows, grown.leaf_rows,
                                   ctx.n_outputs, ctx.iteration,       0};
      run.langevin->renew_leaves(grown.tree, true, 0, renewal);
    }
    scale_tree(grown.tree, run.params);
    out.push_back(std::move(grown));
  }
  return out;
}

void reject_split_gradient(const objective::Loss& loss, std::uint64_t iteration,
                           std::span<const GradPair> gradients) {
  if (loss.split_gradient(iteration, gradients)) {
    throw TervaneError::invalid_parameter(
        "objective", "reduced split gradients require `multi_strategy=multi_output_tree` with more than one output");
  }
}

void check_quantizable(std::span<const GradPair> gradients, std::uint64_t n_outputs,
                       std::uint64_t iteration) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The combine keeps its left operand when it holds an index, so one non-finite cell is reported,
  // and the row is that cell's index / n_outputs: cell 7 with 3 outputs is row 2.
  const std::size_t first = parallel::parallel_reduce(
      0, gradients.size(), kFiniteChunk, kNone,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          if (!std::isfinite(gradients[i].grad) || !std::isfinite(gradients[i].hess)) return i;
        }
        return kNone;
      },
      [](std::size_t a, std::size_t b) { return a != kNone ? a : b; });
  if (first == kNone) return;
  throw TervaneError::invalid_data(
      "gradients",
      fmt::format("quantized training (`use_quantized_grad`) needs finite gradients and hessians, but "
                  "iteration {} gave a non-finite value for row {}",
                  iteration, first / n_outputs));
}

}  // namespace tervane::training
