/*
 * Reads and validates the record an explainable boosting machine carries beside its tree ensemble.
 * read_json fills an EbmInfo from a JSON source, dispatching on field index. validate then checks
 * the record against the model: the ensemble's shape, the sizes of the per-tree and per-term
 * lists, each term's features, and that every tree splits only on its own term's features, each
 * feature always numerically or always categorically. A Boulevard record also has its settings and
 * objective checked, and its stages derived, so a stages() failure is a validation failure. Every
 * failure is a ModelFormat error built by invalid_record.
 */
#include "model/ebm_info.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "json/typed.h"
#include "model/model.h"

namespace tervane::ebm {
namespace {

// The position of each key here is the case number read_json's switch handles it in, so reordering
// these means reordering the cases too.
constexpr std::array<json::Field, 4> kFields = {{
    {"terms"},
    {"tree_terms"},
    {"term_means"},
    {"boulevard"},
}};

// Indices 0 to 2 match the cases in read_boulevard.
constexpr std::array<json::Field, 3> kBoulevardFields = {{
    {"learning_rate"},
    {"subsample"},
    {"reg_lambda"},
}};

// Starts from the struct's defaults and overwrites each field as read_struct reports its index.
EbmBoulevard read_boulevard(json::Source& src) {
  EbmBoulevard out;
  json::read_struct(src, json::StructShape{"EbmBoulevard", kBoulevardFields},
                    [&](json::Source& s, std::size_t i) {
                      switch (i) {
                        case 0: out.learning_rate = s.read_f64(); break;
                        case 1: out.subsample = s.read_f64(); break;
                        case 2: out.reg_lambda = s.read_f64(); break;
                        default: break;
                      }
                    });
  return out;
}

// True when the model has one output, one tree per round and scalar leaves, every stored tree
// weight is exactly 1, and no tree has linear leaves. With no weights vector the weight check
// passes, and weights past the tree count are never looked at.
bool single_output_scalar(const model::BoostedModel& model) {
  if (model.n_outputs != 1 || model.num_parallel_tree != 1 || model.has_vector_leaves()) return false;
  const std::vector<tree::RegTree>& trees = model.trees();
  if (!trees.empty() && model.tree_weights.weights) {
    const std::vector<float>& w = *model.tree_weights.weights;
    for (std::size_t i = 0; i < trees.size() && i < w.size(); ++i) {
      if (w[i] != 1.0f) return false;
    }
  }
  for (const tree::RegTree& t : trees) {
    if (t.linear) return false;
  }
  return true;
}

}  // namespace

TervaneError invalid_record(std::string_view message) {
  return TervaneError::model_format(fmt::format("invalid EBM record: {}", message));
}

// Checks run in order and the first failure throws; the list sizes are compared before tree_terms
// or term_means is indexed.
void EbmInfo::validate(const model::BoostedModel& model) const {
  if (!single_output_scalar(model)) throw invalid_record("only single-output scalar tree ensembles are EBMs");
  const std::vector<tree::RegTree>& trees = model.trees();
  if (tree_terms.size() != trees.size()) {
    throw invalid_record(fmt::format("{} tree terms for {} trees", tree_terms.size(), trees.size()));
  }
  if (term_means.size() != terms.size()) {
    throw invalid_record(fmt::format("{} term means for {} terms", term_means.size(), terms.size()));
  }
  for (double m : term_means) {
    if (!std::isfinite(m)) throw invalid_record("term means must be finite");
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::vector<std::uint32_t>& f = terms[t];
    // A term is one feature, or two with the first strictly below the second, so {3, 1} and {2, 2}
    // fail and {1, 3} passes when n_features > 3. The && order keeps f.back() from running on an
    // empty term, and the last feature, being the largest, bounds both.
    const bool ok = (f.size() == 1 || f.size() == 2) && (f.size() == 1 || f[0] < f[1]) &&
                    f.back() < model.n_features;
    if (!ok) {
      throw invalid_record(fmt::format("term {} must name one or two ascending features below {}", t,
                                       model.n_features));
    }
  }
  // Per term and feature position: unseen, numeric or categorical.
  enum class Kind : std::uint8_t { Unseen, Numeric, Categorical };
  // Indexed by term and by the feature's position within that term (0 or 1); holds the first split
  // kind seen across all of the term's trees.
  std::vector<std::array<Kind, 2>> kinds(terms.size(), {Kind::Unseen, Kind::Unseen});
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::uint32_t t = tree_terms[i];
    // tree_terms was matched to the tree count above, so i is in range, but the term it names
    // still has to be checked.
    if (t >= terms.size()) {
      throw invalid_record(fmt::format("tree {} names term {} of {}", i, t, terms.size()));
    }
    const std::vector<std::uint32_t>& features = terms[t];
    for (const tree::Node& node : trees[i].nodes) {
      if (node.is_leaf()) continue;
      std::size_t p = 0;
      while (p < features.size() && features[p] != node.split_feature) ++p;
      if (p == features.size()) throw invalid_record(fmt::format("tree {} splits outside its term's features", i));
      const Kind kind = node.is_categorical ? Kind::Categorical : Kind::Numeric;
      if (kinds[t][p] == Kind::Unseen) {
        kinds[t][p] = kind;
      } else if (kinds[t][p] != kind) {
        throw invalid_record(fmt::format("term {} splits feature {} both numerically and categorically", t,
                                         node.split_feature));
      }
    }
  }
  // A plain EBM is done here; the remaining checks apply only to a Boulevard record.
  if (!boulevard) return;
  const EbmBoulevard& b = *boulevard;
  // Written as negated ranges so that NaN settings fail as well.
  if (!(b.learning_rate > 0.0 && b.learning_rate <= 1.0)) throw invalid_record("learning_rate must be in (0, 1]");
  if (!(b.subsample > 0.0 && b.subsample <= 1.0)) throw invalid_record("subsample must be in (0, 1]");
  if (!(std::isfinite(b.reg_lambda) && b.reg_lambda >= 0.0)) {
    throw invalid_record("reg_lambda must be finite and >= 0");
  }
  const model::ModelObjective& objective = model.objective();
  // scale_pos_weight must also be exactly 1.
  if (!objective.is(objective::ObjectiveTag::SquaredError) ||
      objective.objective()->parts().scale_pos_weight != 1.0) {
    throw invalid_record("a Boulevard EBM is a reg:squarederror model");
  }
  // Called only for its exceptions; the stages it derives are discarded here.
  stages();
}

// m counts the leading single-feature terms, which form the main stage, and every later term must
// be a pair. The trees then split into at most two consecutive runs, each cycling through its term
// range in order. Example: terms {a},{b},{a,b} give m = 2, and tree_terms 0,1,0,1,2 give a main
// stage over trees 0 to 4 with 2 rounds and a pair stage over tree 4 to 5 with 1 round.
std::vector<Stage> EbmInfo::stages() const {
  std::uint64_t m = 0;
  while (m < terms.size() && terms[m].size() == 1) ++m;
  for (std::uint64_t t = m; t < terms.size(); ++t) {
    if (terms[t].size() == 1) throw invalid_record("a Boulevard EBM lists its main terms before its pairs");
  }
  std::vector<Stage> out;
  std::uint64_t p = 0;
  const std::array<std::array<std::uint64_t, 2>, 2> candidates = {{{0, m}, {m, terms.size()}}};
  for (std::uint64_t index = 0; index < 2; ++index) {
    const std::uint64_t begin = candidates[index][0];
    const std::uint64_t end = candidates[index][1];
    if (begin == end) continue;
    const std::uint64_t w = end - begin;
    std::uint64_t g = 0;
    while (p + g < tree_terms.size() && tree_terms[p + g] >= begin && tree_terms[p + g] < end) ++g;
    // Whole rounds mean g is a multiple of w and tree j names term begin + j mod w. A run of
    // length 0 passes with 0 rounds, so a term range without trees still yields a stage.
    bool whole = g % w == 0;
    for (std::uint64_t j = 0; whole && j < g; ++j) whole = tree_terms[p + j] == begin + j % w;
    if (!whole) {
      throw invalid_record(
          fmt::format("a Boulevard EBM stage must hold whole rounds of its {} terms in term order", w));
    }
    out.push_back(Stage{begin, end, p, p + g, index, g / w});
    p += g;
  }
  // A tree left over, such as a main-stage tree after the pairs, ends the runs early and is caught
  // here.
  if (p != tree_terms.size()) {
    throw invalid_record("a Boulevard EBM's trees must be its main stage, then its pair stage");
  }
  return out;
}

std::vector<std::reference_wrapper<const tree::RegTree>> EbmInfo::term_trees(
    std::span<const std::uint32_t> tree_terms, std::span<const tree::RegTree> trees,
    std::uint32_t term) {
  std::vector<std::reference_wrapper<const tree::RegTree>> out;
  // Walks only the common prefix, so lists of different lengths are never read out of range; the
  // references point into trees and are valid only while it lives.
  const std::size_t n = std::min(tree_terms.size(), trees.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (tree_terms[i] == term) out.emplace_back(trees[i]);
  }
  return out;
}

EbmInfo EbmInfo::read_json(json::Source& src) {
  EbmInfo out;
  // terms is read as an array of u32 arrays; boulevard may be null.
  json::read_struct(src, json::StructShape{"EbmInfo", kFields}, [&](json::Source& s, std::size_t i) {
    switch (i) {
      case 0: out.terms = json::read_vec<std::vector<std::uint32_t>>(s, json::read_u32_vec); break;
      case 1: out.tree_terms = json::read_u32_vec(s); break;
      case 2: out.term_means = json::read_f64_vec(s); break;
      case 3: out.boulevard = json::read_optional(s, read_boulevard); break;
      default: break;
    }
  });
  return out;
}

}  // namespace tervane::ebm
