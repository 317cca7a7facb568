#pragma once
// The native binary model: every member of a BoostedModel as named sections inside a
// "TVM\0" version 3 container. Trees are stored column-wise: one section per node field
// over all nodes of all trees, cut back into trees by the per-tree node counts.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/boulevard_info.h"
#include "model/ebm_info.h"
#include "model/objective.h"
#include "model/sections.h"
#include "model/shrinkage.h"
#include "tree/reg_tree.h"

namespace tervane::model {
class BoostedModel;
}

namespace tervane::model::native {

inline constexpr std::string_view kKind = "native model";
inline constexpr std::string_view kWriter = "tervane 0.2.4";

// The section names this reader knows.
bool is_known(std::string_view name) noexcept;

// Every section of the model, or "model is too large for the native format".
sections::Writer sections(const BoostedModel& model);
void write_objective_params(sections::Writer& writer, const StoredObjectiveParams& params);

// A model from sealed or raw bytes, not yet validated as a whole.
BoostedModel read(std::string_view bytes);
// The same from bytes already unpacked.
BoostedModel read_unpacked(std::string_view frame);

StoredObjectiveParams read_objective_params(const sections::Sections& s, StoredObjectiveParams defaults);
std::optional<Shrinkage> read_shrinkage(const sections::Sections& s);
std::vector<tree::RegTree> read_trees(const sections::Sections& s);
std::optional<inference::BoulevardInfo> read_boulevard(const sections::Sections& s);
std::optional<ebm::EbmInfo> read_ebm(const sections::Sections& s);

// Consecutive runs of one decoded array, handed out tree by tree.
template <class T>
class Cursor {
 public:
  Cursor(std::vector<T> values, std::string_view section) : values_(std::move(values)), section_(section) {}

  // The next `count` values; "section `{}` has the wrong length" when fewer remain.
  std::vector<T> take(std::uint64_t count) {
    if (count > values_.size() - pos_) throw sections::wrong_length(section_);
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(pos_);
    pos_ += count;
    return std::vector<T>(first, first + static_cast<std::ptrdiff_t>(count));
  }
  bool exhausted() const noexcept { return pos_ == values_.size(); }
  std::string_view section() const noexcept { return section_; }

 private:
  std::vector<T> values_;
  std::uint64_t pos_ = 0;
  std::string_view section_;
};

}  // namespace tervane::model::native
