#pragma once
// The two pieces of Unicode the parameter schema needs: characters of a UTF-8 text (for
// edit distances) and trimming of Unicode White_Space.
#include <string_view>
#include <vector>

namespace tervane::config::xgboost {

// The code points of `text`. A byte that does not start a well-formed sequence counts as
// one character of its own, distinct from every code point.
std::vector<char32_t> decode_utf8(std::string_view text);

// `text` without leading and trailing characters of the White_Space property.
std::string_view trim_white_space(std::string_view text);

}  // namespace tervane::config::xgboost
