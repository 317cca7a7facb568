#pragma once
// Query groups and the borrowed view of a dataset's meta information that objectives and
// metrics receive instead of the whole matrix.
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

namespace tervane::data {

// One query group: rows first <= r < end.
struct GroupRange {
  std::uint64_t first;
  std::uint64_t end;
};

// Query groups as n_groups + 1 row offsets starting at 0 and ending at n_rows.
struct GroupInfo {
  std::vector<std::uint64_t> group_ptr;

  // 0 followed by the running sums; a sum that would overflow saturates at the largest value.
  static GroupInfo from_sizes(std::span<const std::uint64_t> sizes);

  std::uint64_t n_groups() const noexcept {
    return group_ptr.empty() ? 0 : group_ptr.size() - 1;
  }

  // The groups in order as (first, end) row ranges.
  class Ranges {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = GroupRange;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = GroupRange;

      iterator() = default;
      explicit iterator(const std::uint64_t* at) : at_(at) {}
      GroupRange operator*() const { return {at_[0], at_[1]}; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++at_;
        return old;
      }
      bool operator==(const iterator&) const = default;

     private:
      const std::uint64_t* at_ = nullptr;
    };

    explicit Ranges(std::span<const std::uint64_t> ptr) : ptr_(ptr) {}
    iterator begin() const { return iterator(ptr_.data()); }
    iterator end() const { return iterator(ptr_.empty() ? ptr_.data() : ptr_.data() + ptr_.size() - 1); }
    std::size_t size() const { return ptr_.empty() ? 0 : ptr_.size() - 1; }

   private:
    std::span<const std::uint64_t> ptr_;
  };

  Ranges iter_ranges() const { return Ranges(group_ptr); }
};

struct LabelBoundsView {
  std::span<const float> lower;
  std::span<const float> upper;
};

// Borrowed view of labels, weights, label bounds and groups; lives no longer than its source.
// Built by DMatrix::info, or by callers that wrap their own arrays.
struct MetaInfo {
  std::optional<std::span<const float>> labels;  // n_rows * n_targets, row-major
  std::uint64_t n_targets = 1;
  std::optional<std::span<const float>> weights;
  std::optional<LabelBoundsView> label_bounds;
  const GroupInfo* groups = nullptr;  // absent when null
  std::uint64_t n_rows = 0;

  // Throws InvalidData when the lengths disagree with n_rows and n_targets.
  void check_layout() const;

  // The weight of every label cell (each row weight n_targets times), or absent when there
  // are no weights (every cell weighs 1). Throws when the layout is broken or labels are absent.
  std::optional<std::vector<float>> cell_weights() const;

  // The same view restricted to rows first <= r < end; groups do not carry over.
  MetaInfo rows(std::uint64_t first, std::uint64_t end) const;
};

}  // namespace tervane::data
