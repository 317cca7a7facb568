/*
 * Reads a LightGBM text model into a BoostedModel in one forward pass over its lines.
 * read_document splits the text into header key/value lines, the numbered tree blocks with the
 * byte offset where each begins, and the bracketed parameters, stopping at the first structural
 * error. import_lightgbm_text then checks the header counts against each other and against the
 * tree blocks, maps the objective, converts every tree and fills in the model's output layout.
 * Every failure raises a model-format error whose message starts with "LightGBM model: ". The
 * header and the parameters keep views into the input text, so that text must outlive the
 * Document.
 */
#include "model/lightgbm.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "config/xgboost/unicode_text.h"
#include "model/lightgbm_objective.h"
#include "model/lightgbm_tree.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace tervane::model::lightgbm {
namespace {

std::string_view cut(std::string_view s) { return text::utf8_prefix(s, 64); }

// Every error raised in this file goes through format_error, so each one carries the "LightGBM
// model: " prefix.
[[noreturn]] void fail(std::string_view message) { throw format_error(message); }

// One line without its line feed and one trailing carriage return, and where it starts.
struct Line {
  std::string_view text;
  // Byte offset of the line's first character in the whole text; the tree_sizes check and the
  // end-marker position are measured with it.
  std::size_t offset;
};

// Splits the text at line feeds without copying. pos_ is where the next line starts, and moving it
// past the end marks the text as used up. Example: "a\nb" yields "a" at offset 0, then "b" at
// offset 2; "a\n" yields "a", then an empty line at offset 2.
class Lines {
 public:
  explicit Lines(std::string_view text) noexcept : text_(text) {}

  // A text ending in a line feed ends with an empty line, which every reader skips.
  bool done() const noexcept { return pos_ > text_.size(); }
  // The next line; call only when !done().
  Line next() noexcept {
    const std::size_t start = pos_;
    const std::size_t lf = text_.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text_.substr(start);
      // Set to size() + 1 rather than size(), so a final line with no line feed ends the text,
      // while a text ending in a line feed still yields one empty line at size().
      pos_ = text_.size() + 1;
    } else {
      line = text_.substr(start, lf - start);
      pos_ = lf + 1;
    }
    // Only one carriage return is dropped, so CRLF files read the same. Their offsets still count
    // the CR bytes.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, start};
  }
  // The next line without consuming it.
  Line peek() const noexcept { return Lines(*this).next(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The order must match kHeaderKeys: a key's enumerator value indexes both that table and
// Header::values_.
enum class HeaderKey : std::uint8_t {
  Version, NumClass, NumTreePerIteration, LabelIndex, MaxFeatureIdx, Objective, AverageOutput,
  FeatureNames, FeatureInfos, MonotoneConstraints, TreeSizes,
};
constexpr std::array<std::string_view, 11> kHeaderKeys = {
    "version",      "num_class",     "num_tree_per_iteration", "label_index",         "max_feature_idx", "objective",
    "average_output", "feature_names", "feature_infos",          "monotone_constraints", "tree_sizes",
};

// Decimal digits after one optional '+'. Returns nothing for empty text, for any other character,
// or for a value above 2^64-1, because each multiply and add is checked for overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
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

// A signed 64-bit decimal: optional sign, then digits.
bool is_i64(std::string_view t) {
  const bool negative = t.starts_with('-');
  if (negative || t.starts_with('+')) t.remove_prefix(1);
  // parse_unsigned would strip a second '+', so text such as "-+5" or "++5" is refused here.
  if (t.starts_with('+')) return false;
  const std::optional<std::uint64_t> m = parse_unsigned(t);
  // The magnitude limit is 2^63 for negatives and 2^63-1 for positives, which is the int64 range.
  return m && *m <= (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1);
}

// Splits on spaces only, not tabs, and drops empty tokens: " a  b " gives {"a", "b"}.
std::vector<std::string_view> space_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps the raw value text of each known header key, at most once per key, indexed by HeaderKey.
class Header {
 public:
  void add(std::string_view line) {
    const std::size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq);
    // A line without '=' is taken whole as the key with an empty value, so a bare "version" line
    // records an empty version.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    for (std::size_t k = 0; k < kHeaderKeys.size(); ++k) {
      if (kHeaderKeys[k] != key) continue;
      if (values_[k]) fail(fmt::format("duplicate header key `{}`", key));
      values_[k] = value;
      return;
    }
    // Any line whose key is not one of the eleven known keys stops the import.
    fail(fmt::format("unknown header line `{}`", cut(line)));
  }

  std::optional<std::string_view> optional(HeaderKey key) const { return values_[static_cast<std::size_t>(key)]; }

  std::string_view required(HeaderKey key) const {
    const std::optional<std::string_view> v = optional(key);
    if (!v) fail(fmt::format("missing header key `{}`", name(key)));
    return *v;
  }

  std::uint64_t number(HeaderKey key) const {
    const std::string_view v = required(key);
    // Surrounding white space is trimmed before parsing; the error message quotes the untrimmed
    // value.
    const std::optional<std::uint64_t> n = parse_unsigned(config::xgboost::trim_white_space(v));
    if (!n) fail(fmt::format("invalid `{}` value `{}`", name(key), cut(v)));
    return *n;
  }

  // An absent tree_sizes passes. A present one must list one byte count per tree block. Each count
  // must equal the distance from that tree's Tree= line to the next tree's Tree= line or, for the
  // last tree, to the end-of-trees line, blank lines included. Example: starts {100, 350} and end
  // 600 require "250 250".
  void check_tree_sizes(std::string_view text, std::span<const std::size_t> starts, std::size_t end) const {
    const std::optional<std::string_view> sizes = optional(HeaderKey::TreeSizes);
    if (!sizes) return;
    const std::vector<std::string_view> tokens = space_tokens(*sizes);
    const std::size_t n = starts.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<std::uint64_t> recorded = i < tokens.size() ? parse_unsigned(tokens[i]) : std::nullopt;
      if (!recorded) fail(fmt::format("`tree_sizes` does not list the {} trees", n));
      const std::uint64_t span = (i + 1 < n ? starts[i + 1] : end) - starts[i];
      if (*recorded != span) {
        // Carriage returns still count in the offsets, so CRLF line ends make every span larger
        // than the recorded size; the hint names that cause.
        const bool crlf = text.find("\r\n") != std::string_view::npos;
        fail(fmt::format("tree {} spans {} bytes but `tree_sizes` records {}{}", i, span, *recorded,
                         crlf ? " (the file has CRLF line ends; LightGBM writes LF)" : ""));
      }
    }
    // This runs after the loop, so a list that is too short is reported first, and an overlong
    // list is reported only when every listed tree matches.
    if (tokens.size() > n) fail(fmt::format("`tree_sizes` lists more than the {} trees", n));
  }

  static std::string_view name(HeaderKey key) { return kHeaderKeys[static_cast<std::size_t>(key)]; }

 private:
  std::array<std::optional<std::string_view>, 11> values_;
};

// Everything read_document gathers. tree_starts[i] is the offset of tree i's Tree= line, and
// trees_end is the offset of the end-of-trees line.
struct Document {
  Header header;
  std::vector<TreeFields> trees;
  std::vector<std::size_t> tree_starts;
  std::size_t trees_end = 0;
  Parameters parameters;
};

// Reads the key=value lines after a Tree= line, up to the first empty line or the end of the text.
// Each value goes into the slot of its TreeKey and keeps everything after the first '='. An
// unknown key, a repeated key or a line without '=' fails, naming the tree index.
TreeFields read_block(Lines& lines, std::size_t index) {
  TreeFields fields;
  while (!lines.done()) {
    const Line line = lines.next();
    if (line.text.empty()) break;
    const std::size_t eq = line.text.find('=');
    if (eq == std::string_view::npos) fail(fmt::format("tree {}: malformed line `{}`", index, cut(line.text)));
    const std::string_view key = line.text.substr(0, eq);
    const std::optional<TreeKey> k = tree_key(key);
    if (!k) fail(fmt::format("tree {}: unknown key `{}`", index, cut(key)));
    std::optional<std::string_view>& slot = fields.values[static_cast<std::size_t>(*k)];
    if (slot) fail(fmt::format("tree {}: duplicate key `{}`", index, key));
    slot = line.text.substr(eq + 1);
  }
  return fields;
}

Document read_document(std::string_view text) {
  Document doc;
  Lines lines(text);
  // First line, then the header up to the first tree block or the end marker.
  std::optional<Line> first;
  // Leading empty lines are skipped; the first nonempty line must be exactly "tree".
  while (!lines.done()) {
    const Line line = lines.next();
    if (!line.text.empty()) {
      first = line;
      break;
    }
  }
  if (!first || first->text != "tree") fail("not a LightGBM text model (the first line is not `tree`)");
  while (!lines.done()) {
    // peek leaves the Tree= line or the end marker in place for the tree loop below.
    const Line line = lines.peek();
    if (line.text.starts_with("Tree=") || line.text == "end of trees") break;
    lines.next();
    if (!line.text.empty()) doc.header.add(line.text);
  }
  const std::optional<std::string_view> version = doc.header.optional(HeaderKey::Version);
  // Only the value "v4" is accepted; a missing version is reported as "(missing)".
  if (!version || *version != "v4") {
    fail(fmt::format("model version {} is not LightGBM 4.x's `{}`", text::quoted(version ? *version : "(missing)"),
                     "v4"));
  }
  // Tree blocks, numbered from 0 in order, until the end marker.
  bool ended = false;
  while (!lines.done()) {
    const Line line = lines.next();
    // Blank lines between blocks are skipped; read_block already consumed the blank line that ends
    // each block.
    if (line.text.empty()) continue;
    if (line.text == "end of trees") {
      doc.trees_end = line.offset;
      ended = true;
      break;
    }
    // Blocks must be numbered 0, 1, 2 and so on, in order, with nothing else between them. A
    // skipped or repeated number fails here.
    const std::string expected = fmt::format("Tree={}", doc.trees.size());
    if (line.text != expected) fail(fmt::format("expected `{}`, found `{}`", expected, cut(line.text)));
    doc.tree_starts.push_back(line.offset);
    doc.trees.push_back(read_block(lines, doc.trees.size()));
  }
  // Running out of text before the marker means the file was cut short. The tree_sizes check needs
  // trees_end, so it can only run after this point.
  if (!ended) fail("truncated: no `end of trees` line");
  doc.header.check_tree_sizes(text, doc.tree_starts, doc.trees_end);
  // Parameters: bracketed "[name: value]" lines of the "parameters:" block.
  bool in_block = false;
  // Lines before "parameters:" are ignored. Inside the block, only lines shaped like "[name:
  // value]" are kept, so "[alpha: 0.9]" maps alpha to "0.9". A repeated name keeps its last value.
  // Reading stops at "end of parameters" or at the end of the text, and either is accepted.
  while (!lines.done()) {
    const std::string_view line = lines.next().text;
    if (line == "end of parameters") break;
    if (line == "parameters:") {
      in_block = true;
      continue;
    }
    if (!in_block || line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    const std::string_view inner = line.substr(1, line.size() - 2);
    const std::size_t sep = inner.find(": ");
    if (sep == std::string_view::npos) continue;
    doc.parameters.insert_or_assign(inner.substr(0, sep), inner.substr(sep + 2));
  }
  return doc;
}

// Counts the space-separated tokens in the key's value and requires exactly one per feature. An
// absent optional key passes; an absent required key fails in Header::required.
void check_feature_list(const Header& h, HeaderKey key, bool required, std::uint64_t n_features) {
  const std::optional<std::string_view> v = required ? h.required(key) : h.optional(key);
  if (!v) return;
  const std::size_t count = space_tokens(*v).size();
  if (count != n_features) {
    fail(fmt::format("`{}` lists {} features, `max_feature_idx` implies {}", Header::name(key), count, n_features));
  }
}

}  // namespace

TervaneError format_error(std::string_view message) {
  return TervaneError::model_format(fmt::format("LightGBM model: {}", message));
}

BoostedModel import_lightgbm_text(std::string_view text) {
  Document doc = read_document(text);
  const Header& h = doc.header;
  const std::uint64_t max_feature = h.number(HeaderKey::MaxFeatureIdx);
  std::uint64_t n_features;
  // n_features is max_feature_idx + 1, so 9 gives 10 features; a value of 2^64-1 cannot be
  // incremented and fails.
  if (__builtin_add_overflow(max_feature, 1, &n_features)) fail("`max_feature_idx` overflows");
  check_feature_list(h, HeaderKey::FeatureNames, true, n_features);
  check_feature_list(h, HeaderKey::FeatureInfos, true, n_features);
  check_feature_list(h, HeaderKey::MonotoneConstraints, false, n_features);
  // label_index is only checked to be a signed 64-bit integer; its value is not kept.
  const std::string_view label = h.required(HeaderKey::LabelIndex);
  if (!is_i64(config::xgboost::trim_white_space(label))) {
    fail(fmt::format("invalid `{}` value `{}`", Header::name(HeaderKey::LabelIndex), cut(label)));
  }
  const std::uint64_t num_class = h.number(HeaderKey::NumClass);
  // Without num_tree_per_iteration, one tree per class per iteration is assumed.
  const std::uint64_t per_round =
      h.optional(HeaderKey::NumTreePerIteration) ? h.number(HeaderKey::NumTreePerIteration) : num_class;
  const std::uint64_t n_trees = doc.trees.size();
  // A round of zero trees, or fewer trees than one round, fails before the objective is mapped.
  // Divisibility is checked only after per_round has been matched against the objective.
  if (per_round == 0 || n_trees < per_round) {
    fail(fmt::format("{} trees do not hold one whole iteration of {} trees", n_trees, per_round));
  }
  // The key's presence alone refuses the model, whatever its value.
  if (h.optional(HeaderKey::AverageOutput)) {
    fail("`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees in "
         "predictions but sums them in raw scores and SHAP values, which no single margin can express");
  }
  const std::optional<std::string_view> line = h.optional(HeaderKey::Objective);
  MappedObjective mapped = map_objective(line, num_class, doc.parameters);
  // *line is present here because map_objective fails when the objective is missing. Example:
  // "multiclass num_class:3" gives 3 outputs and so needs 3 trees per iteration.
  if (per_round != mapped.n_outputs) {
    fail(fmt::format("`num_tree_per_iteration` {} does not match the {} outputs of objective `{}`", per_round,
                     mapped.n_outputs, *line));
  }
  if (n_trees % per_round != 0) fail(fmt::format("{} trees do not fill whole iterations of {}", n_trees, per_round));

  std::vector<tree::RegTree> trees;
  trees.reserve(n_trees);
  for (std::size_t i = 0; i < n_trees; ++i) {
    try {
      trees.push_back(convert_tree(doc.trees[i], n_features));
    } catch (const TervaneError& e) {
      // The caught error's model-format message is raised again with the tree index and the file
      // prefix added.
      fail(fmt::format("tree {}: {}", i, e.get_if<TervaneError::ModelFormat>()->message));
    }
  }
  BoostedModel model;
  model.trees_mut() = std::move(trees);
  // Every output starts from a base score of 0, so each margin is the plain sum of its trees.
  model.base_score.assign(per_round, 0.0f);
  model.set_objective(ModelObjective::trained_with(mapped.objective), mapped.max_delta_step);
  model.num_class = mapped.num_class;
  model.n_targets = mapped.n_targets;
  model.n_outputs = per_round;
  model.n_features = n_features;
  model.num_parallel_tree = 1;
  model.validate_structure();
  return model;
}

}  // namespace tervane::model::lightgbm
