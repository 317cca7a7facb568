// The fitted target encoder: encoding new matrices, single look-ups, validation of a read
// table and its JSON document.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/category_code.h"
#include "data/encoded_columns.h"
#include "data/target_stats.h"
#include "error.h"
#include "json/source.h"
#include "json/typed.h"
#include "json/writer.h"

namespace tervane::data {
namespace {

// The value of a code in one column's table, or the prior for an unseen code.
float find_value(const ColumnEncoding& record, std::uint32_t code, float prior) {
  // Binary search; try_from requires categories strictly ascending.
  const auto it = std::lower_bound(record.categories.begin(), record.categories.end(), code);
  if (it == record.categories.end() || *it != code) return prior;
  return record.values[static_cast<std::size_t>(it - record.categories.begin())];
}

// One column's values by cell value. Codes dense enough for a table of about the matrix's
// row count are read from a table built once; others are searched.
class ValueLookup {
 public:
  ValueLookup(const ColumnEncoding& record, float prior, std::uint64_t n_rows)
      : record_(&record), prior_(prior) {
    if (record.categories.empty()) return;
    // Table limit is twice the rows or 65536, whichever is larger; e.g. with 1000 rows a largest
    // code of 70000 leaves the table empty and falls back to search.
    const std::uint64_t limit = std::max<std::uint64_t>(2 * n_rows, 65536);
    if (record.categories.back() >= limit) return;
    // Sized to the largest code plus one; codes absent from the record hold the prior.
    table_.assign(std::size_t{record.categories.back()} + 1, prior);
    for (std::size_t j = 0; j < record.categories.size(); ++j)
      table_[record.categories[j]] = record.values[j];
  }

  float operator()(float value) const {
    const std::uint32_t code = category_code(value);
    // Codes past the table were never seen and get the prior.
    if (!table_.empty()) return code < table_.size() ? table_[code] : prior_;
    return find_value(*record_, code, prior_);
  }

 private:
  const ColumnEncoding* record_;
  float prior_;
  std::vector<float> table_;
};

// Field order fixes the index each switch below receives.
constexpr json::Field kReprFields[] = {{"n_cols"}, {"prior"}, {"columns"}};
constexpr json::Field kColumnFields[] = {{"column"}, {"categories"}, {"values"}};

ColumnEncoding read_column(json::Source& src) {
  ColumnEncoding record;
  // Index i follows kColumnFields: 0 column, 1 categories, 2 values.
  json::read_struct(src, {"ColumnEncoding", kColumnFields}, [&](json::Source& s, std::size_t i) {
    switch (i) {
      case 0:
        record.column = s.read_u64();
        break;
      case 1:
        record.categories = json::read_u32_vec(s);
        break;
      case 2:
        record.values = json::read_f32_vec(s);
        break;
    }
  });
  return record;
}

FittedRepr read_repr(json::Source& src) {
  FittedRepr repr;
  json::read_struct(src, {"FittedRepr", kReprFields}, [&](json::Source& s, std::size_t i) {
    switch (i) {
      case 0:
        repr.n_cols = s.read_u64();
        break;
      case 1:
        repr.prior = s.read_f32();
        break;
      case 2:
        repr.columns = json::read_vec<ColumnEncoding>(s, read_column);
        break;
    }
  });
  return repr;
}

[[noreturn]] void refuse(const char* what) {
  throw TervaneError::model_format(fmt::format("target encoder: {}", what));
}

}  // namespace

FittedTargetEncoder FittedTargetEncoder::try_from(FittedRepr repr) {
  if (!std::isfinite(repr.prior)) refuse("prior must be finite");
  if (repr.columns.empty()) refuse("no encoded columns");
  std::vector<std::uint64_t> columns;
  columns.reserve(repr.columns.size());
  for (const ColumnEncoding& record : repr.columns) columns.push_back(record.column);
  // Flags every entry whose column appeared earlier, so duplicates are caught without sizing
  // anything by n_cols.
  const std::vector<std::uint8_t> repeated = repeated_earlier(columns);
  for (std::size_t i = 0; i < repr.columns.size(); ++i) {
    const ColumnEncoding& record = repr.columns[i];
    if (record.column >= repr.n_cols || repeated[i] != 0)
      refuse("encoded columns must be distinct and < n_cols");
    if (record.categories.size() != record.values.size())
      refuse("categories and values differ in length");
    // The predicate finds any pair that does not increase, rejecting both repeats and descending
    // runs that find_value's search cannot handle.
    if (std::adjacent_find(record.categories.begin(), record.categories.end(),
                           [](std::uint32_t a, std::uint32_t b) { return b <= a; }) !=
        record.categories.end())
      refuse("categories must be strictly ascending");
    if (!std::all_of(record.values.begin(), record.values.end(),
                     [](float v) { return std::isfinite(v); }))
      refuse("encoded values must be finite");
  }
  // The checks above give ColumnLookup in transform the distinct columns it requires.
  return FittedTargetEncoder(std::move(repr.columns), repr.n_cols, repr.prior);
}

// Writes the same keys read_repr accepts: n_cols, prior, and per column its column, categories and
// values.
std::string FittedTargetEncoder::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("n_cols");
  w.u64(n_cols_);
  w.key("prior");
  w.f32(prior_);
  w.key("columns");
  w.begin_array();
  for (const ColumnEncoding& record : columns_) {
    w.begin_object();
    w.key("column");
    w.u64(record.column);
    w.key("categories");
    w.begin_array();
    for (std::uint32_t code : record.categories) w.u64(code);
    w.end_array();
    w.key("values");
    w.begin_array();
    for (float v : record.values) w.f32(v);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

FittedTargetEncoder FittedTargetEncoder::from_json(std::string_view text) {
  try {
    // Parsing goes through try_from, so a read table passes the same checks as a built one.
    return json::read_text(text, [](json::Source& src) { return try_from(read_repr(src)); });
  } catch (json::Error& e) {
    // JSON parse errors surface as TervaneError.
    throw TervaneError(std::move(e));
  }
}

std::optional<float> FittedTargetEncoder::encoding(std::uint64_t column, std::uint32_t code) const {
  // Linear scan over the encoded columns; an unlisted column gives nullopt, and an unseen code in
  // a listed column gives the prior.
  for (const ColumnEncoding& record : columns_)
    if (record.column == column) return find_value(record, code, prior_);
  return std::nullopt;
}

DMatrix FittedTargetEncoder::transform(const DMatrix& matrix) const {
  // The column count must match exactly, since encoded columns are addressed by index.
  if (matrix.n_cols() != n_cols_)
    throw TervaneError::dimension_mismatch("target encoder feature count", n_cols_, matrix.n_cols());
  std::vector<std::uint64_t> columns;
  columns.reserve(columns_.size());
  for (const ColumnEncoding& record : columns_) {
    // Bit 0 of a feature type marks the column categorical; every encoded column needs it.
    if ((matrix.feature_types()[record.column] & 1) == 0)
      throw TervaneError::invalid_parameter(
          "columns", fmt::format("column {} is not categorical; mark it with with_feature_types",
                                 record.column));
    columns.push_back(record.column);
  }
  std::vector<ValueLookup> lookups;
  lookups.reserve(columns_.size());
  // Lookups follow columns_ order, so the list position k that the rewrite passes selects the
  // matching lookup.
  for (const ColumnEncoding& record : columns_) lookups.emplace_back(record, prior_, matrix.n_rows());
  const ColumnLookup lookup(columns);
  Storage storage = rewrite_listed_cells(
      matrix, columns, lookup, [&](std::size_t k, std::size_t, float v) { return lookups[k](v); });
  // NaN becomes the new missing marker because rewrite_listed_cells writes NaN into dense cells
  // that matched the old one; the encoded columns are then marked numeric.
  return matrix.with_storage(std::move(storage), std::numeric_limits<float>::quiet_NaN())
      .with_feature_types(types_without(matrix, columns));
}

}  // namespace tervane::data
