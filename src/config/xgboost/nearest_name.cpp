#include "config/xgboost/nearest_name.h"

#include <algorithm>
#include <limits>

#include "config/xgboost/unicode_text.h"

namespace tervane::config::xgboost {
namespace {

// Unit-cost edit distance over characters, by the single-row dynamic programme over the
// candidate's characters.
std::size_t levenshtein(const std::vector<char32_t>& key, const std::vector<char32_t>& candidate,
                        std::vector<std::size_t>& row) {
  row.resize(candidate.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < key.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i + 1;
    for (std::size_t j = 1; j < row.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (key[i] == candidate[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row.back();
}

}  // namespace

NearestName::NearestName(std::string_view key)
    : threshold_(std::max<std::size_t>(key.size() / 3, 1)),
      key_(decode_utf8(key)),
      best_distance_(std::numeric_limits<std::size_t>::max()) {}

void NearestName::consider(const char* candidate) {
  const std::vector<char32_t> chars = decode_utf8(candidate);
  // The distance is at least the difference in length: a candidate beyond the threshold
  // that way cannot be suggested, and skipping it keeps long keys cheap.
  const std::size_t gap = key_.size() > chars.size() ? key_.size() - chars.size() : chars.size() - key_.size();
  if (gap > threshold_) return;
  const std::size_t d = levenshtein(key_, chars, row_);
  if (d < best_distance_ || (d == best_distance_ && std::string_view(candidate) < best_)) {
    best_ = candidate;
    best_distance_ = d;
  }
}

}  // namespace tervane::config::xgboost
