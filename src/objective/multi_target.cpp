/*
 * Adapts a single-output loss to a label matrix with T columns. Validation and gradients hand the
 * inner loss a view in which every label cell is a one-target row with its own cell weight. Base
 * margins are estimated column by column from strided slices of the labels. The three gradient
 * entry points all end in gradient_info, which expects validate_info to have accepted the dataset
 * already.
 */
#include "objective/multi_target.h"

#include "error.h"
#include "panic.h"

namespace tervane::objective {
namespace {

// Every label cell as a row of its own, weighted by its row's weight.
data::MetaInfo cell_view(const data::MetaInfo& info, const std::optional<std::vector<float>>& w) {
  // The view borrows: its labels span info's labels and its weights span *w, so both must outlive
  // it; each caller keeps the weights in a local for the whole call.
  data::MetaInfo view;
  const std::span<const float> labels = info_labels(info);
  view.labels = labels;
  view.n_targets = 1;
  view.n_rows = labels.size();
  if (w) view.weights = std::span<const float>(*w);
  return view;
}

}  // namespace

MultiTarget::MultiTarget(std::unique_ptr<const Loss> inner, std::uint64_t n_targets)
    : inner_(std::move(inner)), n_targets_(n_targets) {
  TERVANE_CHECK(inner_ != nullptr, "a multi-target loss needs an inner loss");
  TERVANE_CHECK(n_targets_ > 0, "a label matrix has targets");
}

void MultiTarget::gradient(std::span<const float> preds, std::span<const float> labels,
                           Weights weights, std::span<GradPair> out) const {
  data::MetaInfo info;
  info.labels = labels;
  info.n_targets = n_targets_;
  info.weights = weights;
  // Integer division, so 6 labels with 3 targets give 2 rows.
  info.n_rows = labels.size() / n_targets_;
  gradient_info(preds, info, out);
}

void MultiTarget::gradient_grouped(std::span<const float> preds, std::span<const float> labels,
                                   Weights weights, const data::GroupInfo* /*groups*/,
                                   std::span<GradPair> out) const {
  gradient(preds, labels, weights, out);
}

void MultiTarget::gradient_info(std::span<const float> preds, const data::MetaInfo& info,
                                std::span<GradPair> out) const {
  std::optional<std::vector<float>> weights;
  try {
    weights = info.cell_weights();
  } catch (const TervaneError& e) {
    // validate_info refuses such a dataset first; all-zero cells here would train nothing
    // while reporting success.
    panic(std::string("multi-target gradient on a dataset that failed validation: ") + e.what());
  }
  // The inner loss sees one row per label cell, so preds and out are read and written cell by cell
  // in the label order.
  inner_->gradient_info(preds, cell_view(info, weights), out);
}

void MultiTarget::gradient_info_at(std::span<const float> preds, const data::MetaInfo& info,
                                   std::span<GradPair> out, std::uint64_t /*round*/) const {
  gradient_info(preds, info, out);
}

std::vector<float> MultiTarget::base_margins_info(const data::MetaInfo& info) const {
  const std::size_t t_count = static_cast<std::size_t>(n_targets_);
  const std::span<const float> labels = info_labels(info);
  const std::size_t rows = static_cast<std::size_t>(info.n_rows);
  std::vector<float> margins(t_count);
  std::vector<float> column;
  // Each pass refills the reused column buffer, and the view spans it, so the inner estimate must
  // be taken before the next clear; with T = 2 and labels a0 b0 a1 b1, column 0 is a0 a1.
  for (std::size_t t = 0; t < t_count; ++t) {
    column.clear();
    // Label cells t, t + T, ... within the label array; at most one per dataset row.
    for (std::size_t r = 0; r < rows && t + r * t_count < labels.size(); ++r) {
      column.push_back(labels[t + r * t_count]);
    }
    data::MetaInfo view;
    view.labels = std::span<const float>(column);
    view.n_targets = 1;
    // Row weights, not cell weights, because each column holds one label per dataset row.
    view.weights = info.weights;
    view.n_rows = info.n_rows;
    const std::vector<float> estimate = inner_->base_margins_info(view);
    TERVANE_CHECK(!estimate.empty(), "a base-margin estimate holds at least one value");
    margins[t] = estimate.front();
  }
  return margins;
}

void MultiTarget::validate_info(const data::MetaInfo& info) const {
  // Without labels the dataset counts as one column, so any T other than 1 is passed to
  // refuse_label_columns.
  const std::uint64_t columns = info.labels ? info.n_targets : 1;
  if (columns != n_targets_) refuse_label_columns(columns, n_targets_);
  // Unlike gradient_info, a failure to build cell weights is not caught here and propagates as the
  // error.
  const std::optional<std::vector<float>> weights = info.cell_weights();
  inner_->validate_info(cell_view(info, weights));
}

}  // namespace tervane::objective
