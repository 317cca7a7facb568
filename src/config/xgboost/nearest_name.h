#pragma once
// The known name nearest to a misspelt one, for "did you mean" hints.
#include <cstddef>
#include <string_view>
#include <vector>

namespace tervane::config::xgboost {

// Offered candidates one by one, keeps the nearest to `key` by unit-cost edit distance over
// characters; among equal distances the smallest in byte order, so the order of the
// candidates does not matter.
class NearestName {
 public:
  explicit NearestName(std::string_view key);

  // `candidate` must outlive this object (string literals do).
  void consider(const char* candidate);

  // The nearest candidate within a third of the key's byte length (at least 1), or null.
  const char* best() const noexcept { return best_distance_ <= threshold_ ? best_ : nullptr; }

 private:
  std::size_t threshold_;
  std::vector<char32_t> key_;
  std::vector<std::size_t> row_;
  const char* best_ = nullptr;
  std::size_t best_distance_;
};

}  // namespace tervane::config::xgboost
