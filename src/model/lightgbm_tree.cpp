/*
 * Converts one LightGBM tree block, already split into key/value text, into a tree::RegTree. Array
 * lengths come from num_leaves: leaves for per-leaf arrays and num_leaves - 1 for
 * per-internal-node arrays. Fields the result does not use are still parsed so that they are
 * checked. Internal nodes fill slots 0 to internal-1 and leaves follow them, so LightGBM's
 * negative leaf references are shifted past the internal nodes. Categorical splits expand their
 * bitsets into the tree's shared category list, numeric splits become one float condition with a
 * default side, and is_linear trees also get per-leaf linear models.
 */
#include "model/lightgbm_tree.h"

#include <algorithm>
#include <charconv>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/xgboost/unicode_text.h"
#include "error.h"
#include "text/number_text.h"
#include "text/utf8.h"

namespace tervane::model::lightgbm {
namespace {

// The order must match TreeKey: tree_key returns the index of the matching name.
constexpr std::string_view kKeyNames[kTreeKeys] = {
    "num_leaves",     "num_cat",      "split_feature",   "split_gain",      "threshold",     "decision_type",
    "left_child",     "right_child",  "leaf_value",      "leaf_weight",     "leaf_count",    "internal_value",
    "internal_weight", "internal_count", "cat_boundaries", "cat_threshold", "is_linear",     "shrinkage",
    "leaf_const",     "num_features", "leaf_features",   "leaf_coeff",
};

// Node ids are stored as int32, so every child id must stay below 2^31.
constexpr std::int64_t kNodeLimit = std::int64_t{1} << 31;
// A set of more words would hold categories of 2^31 or more.
constexpr std::uint64_t kMaxSetWords = std::uint64_t{1} << 26;
// LightGBM reads every input with |x| <= 1e-35 as zero (and zero_as_missing sends those to
// the default side); these are -1e-35 as float32 and the float32 one step above 1e-35.
const float kNegZeroBound = std::bit_cast<float>(std::uint32_t{0x8554AD2E});
const float kPosZeroBound = std::bit_cast<float>(std::uint32_t{0x0554AD2F});

// Raises without the "LightGBM model: " prefix; import_lightgbm_text adds that prefix along with
// the tree index.
[[noreturn]] void fail(std::string message) { throw TervaneError::model_format(message); }

std::string_view cut(std::string_view s) { return text::utf8_prefix(s, 64); }
std::string_view name_of(TreeKey key) { return kKeyNames[static_cast<std::size_t>(key)]; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\n'; }

// Digits only, with no sign. Empty or overflowing text gives nothing.
std::optional<std::uint64_t> parse_digits(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// The common token, a plain decimal that starts with a digit (after a minus), read in one
// pass; every other form, and out-of-range values, take the full reader.
std::optional<double> plain_decimal(std::string_view t) {
  const std::size_t lead = !t.empty() && t[0] == '-' ? 1 : 0;
  if (t.size() <= lead || t[lead] < '0' || t[lead] > '9') return std::nullopt;
  double v;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars must consume the whole token. A leading '+', "inf", trailing text or an
  // out-of-range value falls back to parse_lenient_f64.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

template <class T>
std::optional<T> parse_token(std::string_view t) {
  if constexpr (std::is_same_v<T, double>) {
    if (const std::optional<double> v = plain_decimal(t)) return v;
    return text::parse_lenient_f64(t);
  } else if constexpr (std::is_same_v<T, float>) {
    return text::parse_lenient_f32(t);
  } else if constexpr (std::is_signed_v<T>) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    const std::optional<std::uint64_t> m = parse_digits(t);
    if (!m) return std::nullopt;
    if (negative) {
      if (*m > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1) return std::nullopt;
      // Negative magnitudes may reach max + 1. The value is formed as -(m-1)-1, so the most
      // negative value never passes through an overflowing negation: m = 2^63 for int64 gives
      // -(2^63-1)-1 = -2^63.
      return static_cast<T>(-static_cast<std::int64_t>(*m - 1) - 1);
    }
    if (*m > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(*m);
  } else {
    // Unsigned: a '+' is allowed, a '-' is not.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    const std::optional<std::uint64_t> m = parse_digits(t);
    if (!m || *m > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*m);
  }
}

template <class T>
std::optional<T> scalar(const TreeFields& f, TreeKey key) {
  const std::optional<std::string_view>& v = f.get(key);
  if (!v) return std::nullopt;
  // An absent key gives nothing; a present value is trimmed and must parse as T, or the import
  // fails.
  const std::optional<T> out = parse_token<T>(config::xgboost::trim_white_space(*v));
  if (!out) fail(fmt::format("invalid `{}` value `{}`", name_of(key), cut(*v)));
  return out;
}

// The whitespace-separated tokens of a value, in one pass. The expected count comes from
// file scalars, so the reservation is also bounded by what the text can hold (a token and
// a separator per entry); a wrong count is reported before a bad token.
template <class T>
std::optional<std::vector<T>> array(const TreeFields& f, TreeKey key, std::uint64_t expected) {
  const std::optional<std::string_view>& v = f.get(key);
  if (!v) return std::nullopt;
  const std::string_view s = *v;
  std::vector<T> out;
  // Example: a 10-byte value can hold at most 6 entries, so even a huge expected count from the
  // file reserves only 6.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, s.size() / 2 + 1)));
  std::uint64_t found = 0;
  std::optional<std::string_view> invalid;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Tokens past the expected count, and every token after the first invalid one, are only
    // counted. This lets the count check below report the true number of entries.
    if (++found > expected || invalid) continue;
    const std::string_view token = s.substr(start, i - start);
    const std::optional<T> x = parse_token<T>(token);
    if (x) {
      out.push_back(*x);
    } else {
      invalid = token;
    }
  }
  if (found != expected) fail(fmt::format("`{}` has {} entries, expected {}", name_of(key), found, expected));
  if (invalid) fail(fmt::format("`{}` holds an invalid entry `{}`", name_of(key), cut(*invalid)));
  return out;
}

template <class T>
std::vector<T> required_array(const TreeFields& f, TreeKey key, std::uint64_t expected) {
  std::optional<std::vector<T>> out = array<T>(f, key, expected);
  if (!out) fail(fmt::format("missing `{}`", name_of(key)));
  return std::move(*out);
}

template <class T>
std::vector<T> array_or_zeros(const TreeFields& f, TreeKey key, std::uint64_t expected) {
  std::optional<std::vector<T>> out = array<T>(f, key, expected);
  // An absent array becomes expected zeros.
  return out ? std::move(*out) : std::vector<T>(expected, T(0));
}

// Sample counts, as float32 hessian sums.
std::vector<float> counts(const TreeFields& f, TreeKey key, std::uint64_t expected) {
  // Counts are read as int64 and must be nonnegative; absent counts become zeros.
  const std::optional<std::vector<std::int64_t>> v = array<std::int64_t>(f, key, expected);
  if (!v) return std::vector<float>(expected, 0.0f);
  std::vector<float> out(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    if ((*v)[i] < 0) fail(fmt::format("`{}` holds a negative count", name_of(key)));
    out[i] = static_cast<float>((*v)[i]);
  }
  return out;
}

// A nonnegative reference names an internal node and must be below internal. A negative reference
// r names leaf -(r+1), stored at slot internal + leaf. Example with internal = 3: r = 1 gives 1, r
// = -1 gives slot 3, and r = -2 gives slot 4.
std::int32_t node_id(std::int64_t r, std::uint64_t internal, std::uint64_t leaves) {
  const auto i = static_cast<std::int64_t>(internal);
  if (r >= 0) {
    if (static_cast<std::uint64_t>(r) < internal && r < kNodeLimit) return static_cast<std::int32_t>(r);
  } else {
    const auto leaf = static_cast<std::uint64_t>(-(r + 1));
    if (leaf < leaves && static_cast<std::uint64_t>(i) + leaf < static_cast<std::uint64_t>(kNodeLimit)) {
      return static_cast<std::int32_t>(i + static_cast<std::int64_t>(leaf));
    }
  }
  fail(fmt::format("child reference {} is out of range", r));
}

// bounds_ holds num_cat + 1 word offsets into words_, so set k is the bitset from
// words_[bounds_[k]] up to words_[bounds_[k+1]]. used_ marks the sets a split has already taken.
class CategorySets {
 public:
  static CategorySets read(const TreeFields& f) {
    CategorySets s;
    const std::optional<std::uint64_t> n = scalar<std::uint64_t>(f, TreeKey::NumCat);
    if (!n) fail("missing `num_cat`");
    if (*n == 0) return s;
    // Guards num_cat + 1 against wrapping to zero.
    if (*n == std::numeric_limits<std::uint64_t>::max()) fail("`num_cat` overflows");
    s.bounds_ = required_array<std::uint64_t>(f, TreeKey::CatBoundaries, *n + 1);
    // The ascending bounds keep every set's word count nonnegative, and back() becomes the total
    // number of words that cat_threshold must hold.
    if (s.bounds_.front() != 0 || !std::is_sorted(s.bounds_.begin(), s.bounds_.end())) {
      fail("`cat_boundaries` does not ascend from 0");
    }
    s.words_ = required_array<std::uint32_t>(f, TreeKey::CatThreshold, s.bounds_.back());
    for (std::size_t k = 0; k + 1 < s.bounds_.size(); ++k) {
      if (s.bounds_[k + 1] - s.bounds_[k] > kMaxSetWords) fail("a categorical split has categories of 2^31 or more");
    }
    s.used_.assign(s.bounds_.size() - 1, false);
    return s;
  }

  void expand_into(tree::Node& node, std::vector<std::uint32_t>& categories, double threshold) {
    const std::uint64_t sets = used_.size();
    // The threshold must be a whole number naming a set index in [0, sets); NaN and negatives fail
    // the first test.
    if (!(threshold >= 0.0) || std::trunc(threshold) != threshold || threshold >= static_cast<double>(sets)) {
      fail(fmt::format("categorical threshold {} names no category set", text::format_f64(threshold)));
    }
    const auto set = static_cast<std::size_t>(threshold);
    if (used_[set]) fail(fmt::format("category set {} is used by two splits", set));
    used_[set] = true;
    const std::uint64_t begin = categories.size();
    for (std::uint64_t w = bounds_[set]; w < bounds_[set + 1]; ++w) {
      // word &= word - 1 clears the lowest set bit on each step. Bit b of the set's i-th word is
      // category 32*i + b, so a first word of 0b101 yields categories 0 and 2.
      for (std::uint32_t word = words_[w]; word != 0; word &= word - 1) {
        const std::uint64_t code = 32 * (w - bounds_[set]) + static_cast<std::uint64_t>(std::countr_zero(word));
        categories.push_back(static_cast<std::uint32_t>(code));
      }
    }
    if (categories.size() == begin) fail(fmt::format("category set {} is empty", set));
    if (categories.size() > std::numeric_limits<std::uint32_t>::max()) fail("too many categories");
    // The node's categories are the range [cat_begin, cat_end) of the shared list, appended in
    // ascending code order.
    node.cat_begin = static_cast<std::uint32_t>(begin);
    node.cat_end = static_cast<std::uint32_t>(categories.size());
  }

 private:
  std::vector<std::uint64_t> bounds_;
  std::vector<std::uint32_t> words_;
  std::vector<bool> used_;
};

// Builds linear-leaf data indexed by node slot. offsets gets internal + 1 zeros, then each leaf's
// running feature total, so leaf v's features and coefficients run from offsets[internal+v] to
// offsets[internal+v+1], and internal nodes have empty ranges. Intercepts likewise hold internal
// zeros followed by the leaf constants. Example: internal 1 and num_features "2 1" give offsets
// {0, 0, 2, 3}.
tree::LinearLeaves linear_leaves(const TreeFields& f, std::uint64_t internal, std::uint64_t leaves,
                                 std::uint64_t n_features) {
  const std::vector<double> consts = array_or_zeros<double>(f, TreeKey::LeafConst, leaves);
  const std::vector<std::uint64_t> per_leaf = array_or_zeros<std::uint64_t>(f, TreeKey::NumFeatures, leaves);
  std::uint64_t total = 0;
  for (const std::uint64_t k : per_leaf) {
    // The total is capped at the uint32 maximum, so the running uint32 sum below cannot wrap.
    if (__builtin_add_overflow(total, k, &total) || total > std::numeric_limits<std::uint32_t>::max()) {
      fail("`num_features` overflows");
    }
  }
  std::vector<std::int64_t> features;
  std::vector<double> coeffs;
  // leaf_features and leaf_coeff are required only when some leaf has features, and then each must
  // hold exactly total entries.
  if (total > 0) {
    features = required_array<std::int64_t>(f, TreeKey::LeafFeatures, total);
    coeffs = required_array<double>(f, TreeKey::LeafCoeff, total);
  }
  for (const double c : consts) {
    if (!std::isfinite(c)) fail("a linear leaf coefficient is not finite");
  }
  for (const double c : coeffs) {
    if (!std::isfinite(c)) fail("a linear leaf coefficient is not finite");
  }
  // Each feature id must be below n_features and must also fit in uint32.
  const std::uint64_t limit = std::min<std::uint64_t>(n_features, std::uint64_t{1} << 32);
  tree::LinearLeaves out;
  out.features.reserve(features.size());
  for (const std::int64_t x : features) {
    if (x < 0 || static_cast<std::uint64_t>(x) >= limit) fail(fmt::format("linear leaf feature {} is out of range", x));
    out.features.push_back(static_cast<std::uint32_t>(x));
  }
  out.coeffs = std::move(coeffs);
  out.offsets.assign(internal + 1, 0);
  std::uint32_t running = 0;
  for (const std::uint64_t k : per_leaf) {
    running += static_cast<std::uint32_t>(k);
    out.offsets.push_back(running);
  }
  out.intercepts.assign(internal, 0.0);
  out.intercepts.insert(out.intercepts.end(), consts.begin(), consts.end());
  return out;
}

}  // namespace

std::string_view key_name(TreeKey key) noexcept { return kKeyNames[static_cast<std::size_t>(key)]; }

std::optional<TreeKey> tree_key(std::string_view name) noexcept {
  for (std::size_t k = 0; k < kTreeKeys; ++k) {
    if (kKeyNames[k] == name) return static_cast<TreeKey>(k);
  }
  return std::nullopt;
}

NumericSplit numeric_split(std::uint32_t missing_type, bool default_left, double threshold) {
  if (std::isnan(threshold)) fail("threshold is NaN");
  float cond = static_cast<float>(threshold);
  // cond becomes the smallest float strictly greater than threshold: when the cast rounds down or
  // lands exactly on it, one step up is taken. For any float x, x <= threshold exactly when x <
  // cond.
  if (!(static_cast<double>(cond) > threshold)) cond = std::nextafter(cond, std::numeric_limits<float>::infinity());
  // Values in the zero band go where LightGBM sends 0: the band joins the side of the threshold
  // that holds zero, which keeps the rule a single threshold.
  const float banded = threshold >= 0.0 ? std::max(cond, kPosZeroBound) : std::min(cond, kNegZeroBound);
  // missing_type 1 starts from the raw cond and is widened below; the other types use banded.
  // Example: threshold 0 makes cond the smallest positive float, which banded raises to
  // kPosZeroBound, so the whole zero band lies with zero.
  NumericSplit out{missing_type == 1 ? cond : banded, default_left, false};
  switch (missing_type) {
    case 0:
      // Missing type 0 ignores the file's default bit: default_left becomes whether the condition
      // is above zero, the side that zero itself takes.
      out.default_left = out.split_cond > 0.0f;
      break;
    case 1: {
      // Here zeros count as missing and follow the default side, so the band must be reachable on
      // that side. Going left needs the condition at or above the negative bound; going right
      // needs it at or below the positive bound. Example: default left with threshold -3 fails,
      // because values between -3 and 0 go right while zero goes left.
      const bool expressible = default_left ? out.split_cond >= kNegZeroBound : out.split_cond <= kPosZeroBound;
      if (!expressible) {
        fail(fmt::format("zero_as_missing split at {} sends zeros {} while values on both sides of zero go the other "
                         "way, which a threshold cannot express",
                         text::format_f64(threshold), default_left ? "left" : "right"));
      }
      // The condition is then moved past the band on the default side, so the whole band goes with
      // the missing values.
      out.split_cond = default_left ? std::max(out.split_cond, kPosZeroBound) : std::min(out.split_cond, kNegZeroBound);
      break;
    }
    default:
      break;
  }
  // A threshold beyond the float range leaves the condition at +infinity. It is replaced by the
  // lowest float, and the caller swaps the children and uses the flipped default. Every finite
  // input then reaches the original left child through the right branch, and missing inputs keep
  // their original child.
  if (!std::isfinite(out.split_cond)) {
    out.split_cond = std::numeric_limits<float>::lowest();
    out.default_left = !out.default_left;
    out.swap = true;
  }
  return out;
}

tree::RegTree convert_tree(const TreeFields& f, std::uint64_t n_features) {
  const std::optional<std::uint64_t> num_leaves = scalar<std::uint64_t>(f, TreeKey::NumLeaves);
  if (!num_leaves) fail("missing `num_leaves`");
  // At least one leaf is required. A single-leaf tree has no internal nodes, so the split arrays
  // are neither read nor required.
  if (*num_leaves == 0) fail("`num_leaves` is 0");
  const std::uint64_t leaves = *num_leaves;
  const std::uint64_t internal = leaves - 1;

  const std::vector<double> leaf_value = required_array<double>(f, TreeKey::LeafValue, leaves);
  const std::vector<float> leaf_count = counts(f, TreeKey::LeafCount, leaves);
  // LightGBM writes a one-leaf tree with an empty `leaf_weight`.
  const bool empty_weight = leaves == 1 && f.get(TreeKey::LeafWeight) &&
                            config::xgboost::trim_white_space(*f.get(TreeKey::LeafWeight)).empty();
  // leaf_weight is parsed only to check it, except for the empty form that one-leaf trees carry.
  if (!empty_weight) array<double>(f, TreeKey::LeafWeight, leaves);

  std::vector<std::int64_t> split_feature, decision_type, left_child, right_child;
  std::vector<double> threshold;
  if (internal > 0) {
    split_feature = required_array<std::int64_t>(f, TreeKey::SplitFeature, internal);
    threshold = required_array<double>(f, TreeKey::Threshold, internal);
    // decision_type may be absent; zeros mean numeric splits with missing type 0.
    decision_type = array_or_zeros<std::int64_t>(f, TreeKey::DecisionType, internal);
    left_child = required_array<std::int64_t>(f, TreeKey::LeftChild, internal);
    right_child = required_array<std::int64_t>(f, TreeKey::RightChild, internal);
  }
  const std::vector<float> split_gain = array_or_zeros<float>(f, TreeKey::SplitGain, internal);
  const std::vector<float> internal_count = counts(f, TreeKey::InternalCount, internal);
  // internal_value, internal_weight and shrinkage are parsed only to check them; their values are
  // not kept.
  array<double>(f, TreeKey::InternalValue, internal);
  array<double>(f, TreeKey::InternalWeight, internal);
  scalar<double>(f, TreeKey::Shrinkage);
  CategorySets sets = CategorySets::read(f);

  tree::RegTree out;
  // Slots 0 to internal-1 hold the splits, and slots internal to internal+leaves-1 hold the
  // leaves.
  out.nodes.resize(internal + leaves);
  const std::uint64_t feature_limit = std::min<std::uint64_t>(n_features, std::uint64_t{1} << 32);
  for (std::uint64_t j = 0; j < internal; ++j) {
    tree::Node& node = out.nodes[j];
    try {
      const std::int64_t feature = split_feature[j];
      if (feature < 0 || static_cast<std::uint64_t>(feature) >= feature_limit) {
        fail(fmt::format("split feature {} is out of range", feature));
      }
      const std::int64_t dt = decision_type[j];
      // decision_type bits: bit 0 marks a categorical split, bit 1 the default-left side, and bits
      // 2 and 3 the missing type. Values above 15 fail.
      if (dt < 0 || dt > 15) fail(fmt::format("unknown decision_type {}", dt));
      // Children are resolved before the split is built, so a swapped numeric split can exchange
      // them.
      std::int32_t left = node_id(left_child[j], internal, leaves);
      std::int32_t right = node_id(right_child[j], internal, leaves);
      node.split_feature = static_cast<std::uint32_t>(feature);
      if ((dt & 1) != 0) {
        // The threshold names a category set. The node's condition is fixed at 0 with the default
        // on the right.
        sets.expand_into(node, out.categories, threshold[j]);
        node.is_categorical = true;
        node.default_left = false;
        node.split_cond = 0.0f;
      } else {
        const auto missing_type = static_cast<std::uint32_t>((dt >> 2) & 3);
        // Only missing types 0, 1 and 2 have a conversion.
        if (missing_type == 3) fail("unknown missing type 3");
        const NumericSplit split = numeric_split(missing_type, (dt & 2) != 0, threshold[j]);
        if (split.swap) std::swap(left, right);
        node.split_cond = split.split_cond;
        node.default_left = split.default_left;
      }
      node.left = left;
      node.right = right;
      node.leaf_value = 0.0f;
      // Sample counts stand in for hessian sums; an absent internal_count gives 0.
      node.sum_hess = internal_count[j];
      node.split_gain = split_gain[j];
    } catch (const TervaneError& e) {
      // Errors inside a node are raised again with the node index in front.
      fail(fmt::format("node {}: {}", j, e.get_if<TervaneError::ModelFormat>()->message));
    }
  }
  for (std::uint64_t v = 0; v < leaves; ++v) {
    // Leaf values are narrowed to float32 and must stay finite; for example, 1e39 overflows and
    // fails.
    const float value = static_cast<float>(leaf_value[v]);
    if (!std::isfinite(value)) fail(fmt::format("leaf {} value {} is not a finite f32", v, text::format_f64(leaf_value[v])));
    tree::Node& node = out.nodes[internal + v];
    node.leaf_value = value;
    node.sum_hess = leaf_count[v];
  }
  // An absent or 0 is_linear gives a plain tree, 1 adds linear leaves, and any other value fails.
  const std::optional<std::uint8_t> is_linear = scalar<std::uint8_t>(f, TreeKey::IsLinear);
  if (is_linear && *is_linear == 1) {
    out.linear = linear_leaves(f, internal, leaves, n_features);
  } else if (is_linear && *is_linear != 0) {
    fail(fmt::format("`is_linear` is {}", *is_linear));
  }
  return out;
}

}  // namespace tervane::model::lightgbm
