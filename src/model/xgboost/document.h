#pragma once
// A BoostedModel as an XGBoost model document (one "gbtree" ensemble) and back. The
// document is a JSON value; the caller writes it as JSON text or UBJSON, where
// xgboost_typed_array decides which arrays are packed.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "model/model.h"
#include "model/ubjson.h"

namespace tervane::model::xgboost {

// The document of a model, or a ModelFormat error for what XGBoost cannot carry (gblinear,
// linear leaves, tervane-only or name-only objectives, classes under a non-multiclass
// objective). Tree weights (DART, shrinkage) are folded into the leaves.
json::Value model_to_value(const BoostedModel& model);

// The same document with an empty "trees" array (same refusals), for writers that stream
// the tree objects of model.trees()[0 .. effective_num_trees()) into that array, each
// scaled by export_tree_weight.
json::Value document_frame(const BoostedModel& model);

// The factor the leaves of tree i are written scaled by.
float export_tree_weight(const BoostedModel& model, std::uint64_t i);

// The UBJSON element type of an array member of an XGBoost document, by its key and the
// object holding it.
std::optional<ubjson::ElementType> xgboost_typed_array(std::string_view key, const json::Value& holder);

// A validated model from a document value.
BoostedModel model_from_value(const json::Value& document);

// The order that lays the document's n trees out round by round, output group by output
// group (G groups), and the trees per group per round.
std::pair<std::vector<std::size_t>, std::uint64_t> iteration_tree_order(const json::Value& model, std::size_t n,
                                                                         std::uint64_t groups);

// Refuses the objectives only tervane has ("dist:*", "rank:xendcg").
void reject_extension_objective(std::string_view name);

}  // namespace tervane::model::xgboost
