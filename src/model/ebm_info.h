#pragma once
// The record an explainable boosting machine carries: the term of every tree, the
// features of every term, the terms' centring means, and for a Boulevard EBM the settings
// its trees were averaged with.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/source.h"
#include "tree/reg_tree.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::ebm {

struct EbmBoulevard {
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 0.0;
};

// One stage of a Boulevard EBM, derived from the record.
struct Stage {
  std::uint64_t terms_begin = 0, terms_end = 0;  // term indices
  std::uint64_t trees_begin = 0, trees_end = 0;  // model tree positions
  std::uint64_t index = 0;                       // 0 main stage, 1 pair stage
  std::uint64_t rounds = 0;
  friend bool operator==(const Stage&, const Stage&) = default;
};

struct EbmInfo {
  std::vector<std::vector<std::uint32_t>> terms;  // one or two ascending features each
  std::vector<std::uint32_t> tree_terms;          // the term of every tree
  std::vector<double> term_means;                 // one per term
  std::optional<EbmBoulevard> boulevard;

  // Throws ModelFormat "invalid EBM record: {}".
  void validate(const model::BoostedModel& model) const;
  // The main and pair stages of a Boulevard EBM (empty term ranges skipped); throws
  // ModelFormat "invalid EBM record: {}".
  std::vector<Stage> stages() const;
  // The trees i < min(tree_terms, trees) of `term`, in model order.
  static std::vector<std::reference_wrapper<const tree::RegTree>> term_trees(
      std::span<const std::uint32_t> tree_terms, std::span<const tree::RegTree> trees,
      std::uint32_t term);

  // Object form (all four keys required, "boulevard" may be null) or an array of the four
  // members in field order.
  static EbmInfo read_json(json::Source& src);
};

TervaneError invalid_record(std::string_view message);

}  // namespace tervane::ebm
